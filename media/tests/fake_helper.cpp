// A stand-in capture helper for the capture client's tests. Driven by files in its own folder, so
// several fakes in different folders can run at once:
//   args.txt      gets one line per run: the arguments each followed by '\t', then the cwd
//   pid.txt       gets this process's id
//   out.bin       bytes written to standard output
//   err.bin       bytes written to standard error
//   then.txt      what to do afterwards: "exit" (default), "hang", "wait-q", "ignore-q", or
//                 "orphan" (exit, leaving a child that holds the output pipes; its id goes to orphan.txt)
//   exit.txt      exit code (default 0)
//   controls.txt  gets one line per control text read from standard input
//   probe.out     when present, a "--probe" run writes it instead of out.bin and exits 0
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

std::string g_dir;

std::string file(const char* name) { return g_dir + "/" + name; }

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string word(const std::string& path) {
  std::string w = slurp(path);
  while (!w.empty() && (w.back() == '\n' || w.back() == ' ')) w.pop_back();
  return w;
}

void copy_file_to(const std::string& path, int fd) {
  std::string bytes = slurp(path);
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

bool read_exact(std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t k = ::read(0, out + got, n - got);
    if (k <= 0) return false;
    got += static_cast<std::size_t>(k);
  }
  return true;
}

// Reads control records until end of input; returns true when "Q" arrived.
bool read_controls(bool stop_on_q) {
  std::string log = file("controls.txt");
  for (;;) {
    std::uint8_t header[32];
    if (!read_exact(header, sizeof header)) return false;
    std::uint32_t len = (std::uint32_t(header[28]) << 24) | (std::uint32_t(header[29]) << 16) |
                        (std::uint32_t(header[30]) << 8) | header[31];
    if (len > 4096) return false;
    std::string text(len, '\0');
    if (!read_exact(reinterpret_cast<std::uint8_t*>(text.data()), len)) return false;
    std::ofstream(log, std::ios::app) << text << "\n";
    if (stop_on_q && text == "Q") return true;
  }
}

[[noreturn]] void sleep_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

int main(int argc, char** argv) {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 99;
  g_dir.assign(self, static_cast<std::size_t>(n));
  g_dir.resize(g_dir.rfind('/'));

  std::string line;
  for (int i = 1; i < argc; ++i) line += std::string(argv[i]) + "\t";
  char cwd[4096];
  line += ::getcwd(cwd, sizeof cwd) ? cwd : "?";
  std::ofstream(file("args.txt"), std::ios::app) << line << "\n";
  std::ofstream(file("pid.txt")) << ::getpid() << "\n";
  if (argc > 1 && std::string(argv[1]) == "--probe" && ::access(file("probe.out").c_str(), R_OK) == 0) {
    copy_file_to(file("probe.out"), 1);
    return 0;
  }
  copy_file_to(file("out.bin"), 1);
  copy_file_to(file("err.bin"), 2);
  std::string code_text = word(file("exit.txt"));
  int code = code_text.empty() ? 0 : std::atoi(code_text.c_str());
  std::string then = word(file("then.txt"));
  if (then == "hang") {
    ::signal(SIGTERM, SIG_IGN);
    sleep_forever();
  }
  if (then == "orphan") {
    pid_t child = ::fork();
    if (child == 0) sleep_forever();
    std::ofstream(file("orphan.txt")) << child << "\n";
    return code;
  }
  if (then == "wait-q") {
    read_controls(true);
    return code;
  }
  if (then == "ignore-q") {
    ::signal(SIGTERM, SIG_IGN);
    read_controls(false);
    sleep_forever();
  }
  return code;
}
