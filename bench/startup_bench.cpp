// Start-up of varo-vodorez: time from exec to the main page's first paint on the screen, and the
// memory (PSS) of the program and its web-view processes once idle. The same figures for a bare
// GTK window with one web view (startup_reference) stand beside them as the floor of the toolkit.
// First paint is the moment the page's first-paint mark (two pixels of #ff00fe in the top-left
// corner of the page, which both pages set on their first frame) shows on the screen. Runs of
// the two programs alternate, so a busy moment of a shared machine falls on both alike.
//
// Needs a display; bench/startup.sh provides a private one. Usage:
//   startup_bench <varo-vodorez> <startup_reference> [runs]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The first-paint mark both pages set.
constexpr unsigned long kMarkRgb = 0xff00fe;

struct Sample {
  double first_paint_ms = -1;
  double pss_mb = 0;
  int processes = 0;
};

long ppid_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  std::getline(in, s);
  auto close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(s.substr(close + 2));
  char state;
  long ppid;
  rest >> state >> ppid;
  return ppid;
}

std::vector<int> tree_of(int root) {
  std::vector<int> out{root};
  for (std::size_t i = 0; i < out.size(); ++i)
    for (auto& e : fs::directory_iterator("/proc")) {
      int pid = std::atoi(e.path().filename().c_str());
      if (pid > 0 && ppid_of(pid) == out[i] && std::find(out.begin(), out.end(), pid) == out.end()) out.push_back(pid);
    }
  return out;
}

double pss_kb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  double kb = 0;
  while (in >> key) {
    if (key == "Pss:") {
      in >> kb;
      return kb;
    }
    in.ignore(4096, '\n');
  }
  return 0;
}

// The shown window with this title (openbox puts clients inside frames: searched at any depth).
Window find_window(Display* dpy, Window w, const std::string& title) {
  char* name = nullptr;
  if (XFetchName(dpy, w, &name) && name) {
    const bool match = title == name;
    XFree(name);
    XWindowAttributes a;
    if (match && XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable) return w;
  }
  Window root_return, parent;
  Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(dpy, w, &root_return, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < n && !found; ++i) found = find_window(dpy, children[i], title);
  if (children) XFree(children);
  return found;
}

Sample measure(const std::string& program, const std::string& title, const fs::path& home) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "no display\n");
    std::exit(2);
  }
  Window root = DefaultRootWindow(dpy);

  fs::remove_all(home);
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  std::fflush(stdout);
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    setenv("LOCALAPPDATA", (home / "local").c_str(), 1);
    setenv("APPDATA", (home / "roaming").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    if (!std::freopen("/dev/null", "w", stdout)) _exit(127);
    if (!std::freopen("/dev/null", "w", stderr)) _exit(127);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  Sample s;
  Window win = 0;
  int sx = 0, sy = 0;
  while (Clock::now() - t0 < std::chrono::seconds(20)) {
    if (!win) {
      win = find_window(dpy, root, title);
      Window child;
      if (win) XTranslateCoordinates(dpy, win, root, 0, 0, &sx, &sy, &child);
      if (!win) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
    }
    XImage* img = XGetImage(dpy, root, sx, sy, 1, 1, AllPlanes, ZPixmap);
    unsigned long px = img ? XGetPixel(img, 0, 0) & 0xffffff : 0;
    if (img) XDestroyImage(img);
    if (px == kMarkRgb) {
      s.first_paint_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::seconds(4));  // idle
  for (int p : tree_of(pid)) {
    s.pss_mb += pss_kb(p) / 1024.0;
    ++s.processes;
  }
  kill(pid, SIGTERM);
  for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  XCloseDisplay(dpy);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the web processes go
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Windows come and go while the probe walks the tree: an error about one that just went is no
  // reason to end the bench.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <varo-vodorez> <startup_reference> [runs]\n", argv[0]);
    return 2;
  }
  int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  char tmpl[] = "/tmp/varo-startup-XXXXXX";
  fs::path base = mkdtemp(tmpl);
  struct Program {
    const char* path;
    const char* title;
    std::vector<double> paint, pss;
    int processes = 0;
    int failed = 0;
  };
  Program programs[] = {{argv[1], "Varo Vodorez", {}, {}}, {argv[2], "reference", {}, {}}};
  for (int i = 0; i < runs; ++i)
    for (auto& p : programs) {
      Sample s = measure(p.path, p.title, base / "home");
      if (s.first_paint_ms < 0) {
        ++p.failed;
        continue;
      }
      p.paint.push_back(s.first_paint_ms);
      p.pss.push_back(s.pss_mb);
      p.processes = s.processes;
    }
  std::printf("%-22s %14s %14s %10s\n", "program", "first paint", "idle PSS", "processes");
  bool ok = true;
  for (auto& p : programs) {
    if (p.failed) {
      ok = false;
      std::printf("%-22s no first-paint mark seen in %d of %d runs; no figures\n", fs::path(p.path).filename().c_str(),
                  p.failed, runs);
      continue;
    }
    std::printf("%-22s %11.0f ms %11.1f MB %10d\n", fs::path(p.path).filename().c_str(), median(p.paint), median(p.pss),
                p.processes);
  }
  if (ok)
    std::printf("ratio app / bare window: first paint %.2fx, idle PSS %.2fx (aim: <= 1.2x and <= 1.1x)\n",
                median(programs[0].paint) / median(programs[1].paint), median(programs[0].pss) / median(programs[1].pss));
  std::printf("(median of %d alternating runs)\n", runs);
  fs::remove_all(base);
  return ok ? 0 : 1;
}
