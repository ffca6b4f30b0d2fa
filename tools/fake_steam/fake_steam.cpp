// fake-steam: a Steam client's tree, process and URL opener for the launcher's tests.
//   fake-steam tree <root> [--user-options TEXT] [--accounts N] [--most-recent N] [--home DIR]
//       <root>/Steam: steam.sh, a `steam` program (a copy of this one), config/loginusers.vdf,
//       userdata/<id>/config/localconfig.vdf (ids 1001, 1002, …), steamapps/libraryfolders.vdf and
//       the game's folder; <root>/bin/xdg-open records each argument it is given, one a line, in
//       <root>/opened. With --home, DIR/.steam/root links to the tree. Prints the Steam folder.
//   fake-steam kill-on-write <file> <pid> [seconds]
//       Prints "armed", then sends SIGKILL to <pid> the moment <file> is replaced or written; exit 0
//       once it has, 1 when the time (default 60 s) ran out first.
// As `steam` (the copy in the tree):
//   steam [--rewrite-on-exit] [--linger-ms N] [--lifetime-s N]
//       The client: records its pid in steam.pid beside itself, reads every account's
//       localconfig.vdf, and runs until SIGTERM or SIGINT (at most --lifetime-s, default 120, so
//       it never outlives a test). On its way out it writes the files back as it read them when
//       --rewrite-on-exit is given (what a real client does with its cached configuration), then
//       stays --linger-ms longer.
//   steam -shutdown
//       Asks the running client to quit (SIGTERM to the pid in steam.pid, after checking that the
//       pid is this user's `steam`) and returns at once.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "fake-steam: %s\n", why.c_str());
  std::exit(2);
}

fs::path self_exe() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) die("cannot read /proc/self/exe");
  return p;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) die("cannot write " + p.string());
}

std::string localconfig(const std::string& options) {
  std::string escaped;
  for (char c : options) {
    if (c == '"' || c == '\\') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return "\"UserLocalConfigStore\"\n{\n\t\"Software\"\n\t{\n\t\t\"Valve\"\n\t\t{\n\t\t\t\"Steam\"\n\t\t\t{\n\t\t\t\t\"apps\"\n"
         "\t\t\t\t{\n\t\t\t\t\t\"1172470\"\n\t\t\t\t\t{\n\t\t\t\t\t\t\"LastPlayed\"\t\t\"1700000000\"\n"
         "\t\t\t\t\t\t\"LaunchOptions\"\t\t\"" +
         escaped + "\"\n\t\t\t\t\t}\n\t\t\t\t}\n\t\t\t}\n\t\t}\n\t}\n}\n";
}

int make_tree(int argc, char** argv) {
  if (argc < 3) die("usage: fake-steam tree <root> [options]");
  const fs::path root = fs::absolute(argv[2]);
  std::string options;
  int accounts = 1, recent = 1;
  std::string home;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) die("missing value of " + a);
    if (a == "--user-options") options = argv[++i];
    else if (a == "--accounts") accounts = std::atoi(argv[++i]);
    else if (a == "--most-recent") recent = std::atoi(argv[++i]);
    else if (a == "--home") home = argv[++i];
    else die("unknown option " + a);
  }
  const fs::path steam = root / "Steam";
  std::string users = "\"users\"\n{\n";
  for (int n = 0; n < accounts; ++n) {
    const unsigned long long id = 1001ull + static_cast<unsigned long long>(n);
    users += "\t\"" + std::to_string(76561197960265728ull + id) + "\"\n\t{\n\t\t\"AccountName\"\t\t\"player" +
             std::to_string(n + 1) + "\"\n\t\t\"PersonaName\"\t\t\"Player " + std::to_string(n + 1) +
             "\"\n\t\t\"MostRecent\"\t\t\"" + (n < recent ? "1" : "0") + "\"\n\t}\n";
    write_all(steam / "userdata" / std::to_string(id) / "config" / "localconfig.vdf", localconfig(options));
  }
  write_all(steam / "config" / "loginusers.vdf", users + "}\n");
  write_all(steam / "steamapps" / "libraryfolders.vdf",
            "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" + steam.string() +
                "\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"1172470\"\t\t\"1\"\n\t\t}\n\t}\n}\n");
  write_all(steam / "steamapps" / "common" / "Varo Legends" / "r5varo.exe", "");
  const fs::path exe = self_exe();
  fs::copy_file(exe, steam / "steam", fs::copy_options::overwrite_existing);
  write_all(steam / "steam.sh", "#!/bin/sh\nexec \"$(dirname \"$0\")/steam\" \"$@\"\n");
  fs::permissions(steam / "steam.sh", fs::perms::owner_all);
  fs::create_directories(root / "bin");
  fs::copy_file(exe, root / "bin" / "xdg-open", fs::copy_options::overwrite_existing);
  if (!home.empty()) {
    fs::create_directories(fs::path(home) / ".steam");
    std::error_code ec;
    fs::remove(fs::path(home) / ".steam" / "root", ec);
    fs::create_directory_symlink(steam, fs::path(home) / ".steam" / "root");
  }
  std::printf("%s\n", steam.c_str());
  return 0;
}

int opener(int argc, char** argv) {
  const fs::path record = self_exe().parent_path().parent_path() / "opened";
  std::string lines;
  for (int i = 1; i < argc; ++i) lines += std::string(argv[i]) + "\n";
  // One write with O_APPEND keeps the lines of two openers apart.
  const int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return 1;
  const bool ok = ::write(fd, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size());
  ::close(fd);
  return ok ? 0 : 1;
}

bool is_our_steam(pid_t pid) {
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0 || st.st_uid != ::getuid()) return false;
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename() == "steam" && !ec;
}

int client(int argc, char** argv) {
  const fs::path dir = self_exe().parent_path();
  const fs::path pidfile = dir / "steam.pid";
  bool rewrite = false;
  long linger_ms = 0, lifetime_s = 120;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-shutdown") {
      const pid_t pid = static_cast<pid_t>(std::atol(read_all(pidfile).c_str()));
      if (pid > 0 && is_our_steam(pid)) ::kill(pid, SIGTERM);
      return 0;
    }
    if (a == "--rewrite-on-exit") rewrite = true;
    else if (a == "--linger-ms" && i + 1 < argc) linger_ms = std::atol(argv[++i]);
    else if (a == "--lifetime-s" && i + 1 < argc) lifetime_s = std::atol(argv[++i]);
  }
  std::map<fs::path, std::string> held;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir / "userdata", ec)) {
    const fs::path f = e.path() / "config" / "localconfig.vdf";
    if (fs::is_regular_file(f, ec)) held[f] = read_all(f);
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  write_all(pidfile, std::to_string(::getpid()) + "\n");
  std::printf("steam running %d\n", ::getpid());
  std::fflush(stdout);
  // Waits a second at a time against the steady clock: a wait can end early without a signal.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(lifetime_s);
  while (std::chrono::steady_clock::now() < end) {
    const timespec second{1, 0};
    if (sigtimedwait(&set, nullptr, &second) > 0) break;
  }
  if (rewrite)
    for (const auto& [f, bytes] : held) write_all(f, bytes);
  if (linger_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(linger_ms));
  if (std::atol(read_all(pidfile).c_str()) == ::getpid()) fs::remove(pidfile, ec);
  return 0;
}

int kill_on_write(int argc, char** argv) {
  if (argc < 4) die("usage: fake-steam kill-on-write <file> <pid> [seconds]");
  const fs::path file = fs::absolute(argv[2]);
  const pid_t pid = static_cast<pid_t>(std::atol(argv[3]));
  const int seconds = argc > 4 ? std::atoi(argv[4]) : 60;
  const int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0 || inotify_add_watch(fd, file.parent_path().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0)
    die("cannot watch " + file.parent_path().string());
  std::printf("armed\n");
  std::fflush(stdout);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  alignas(inotify_event) char buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      if (ev->len && file.filename() == ev->name) {
        ::kill(pid, SIGKILL);
        std::printf("killed\n");
        return 0;
      }
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string me = self_exe().filename();
  if (me == "steam") return client(argc, argv);
  if (me == "xdg-open") return opener(argc, argv);
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "tree") return make_tree(argc, argv);
  if (cmd == "kill-on-write") return kill_on_write(argc, argv);
  die("usage: fake-steam tree <root> … | fake-steam kill-on-write <file> <pid> [seconds]");
}
