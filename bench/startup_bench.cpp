// Start-up of varo-vodorez: time from exec to the main page's first paint on the screen, and the
// memory (PSS) of the program and its web-view processes once idle. The same figures for a bare
// GTK window with one web view (startup_reference) stand beside them as the floor of the toolkit.
// First paint is the moment the page's first-paint mark (two pixels of #ff00fe in the top-left
// corner of the page, which both pages set on their first frame) shows on the screen. Runs of
// the two programs alternate, their order turning round each round, and each figure is the
// median of the per-round ratios, so a busy moment of a shared machine falls on both alike.
//
// Beside the totals it prints where the memory lies: PSS per process kind (the program itself,
// the web process, the network process, any other child), each split into private and shared
// (file-backed) pages, so a change shows which process it moved.
//
// Needs a display; bench/startup.sh provides a private one. Usage:
//   startup_bench <varo-vodorez> <startup_reference> [runs] [<another varo-vodorez>...]
// Further builds of the program (an older tree, say) run in the same alternation, each against
// the same reference runs.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/compare.hpp"
#include "core/procfs.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The first-paint mark both pages set.
constexpr unsigned long kMarkRgb = 0xff00fe;

// PSS of one kind of process in one run, in MB.
struct Part {
  double pss = 0, anon = 0, file = 0;
  int count = 0;
};

struct Sample {
  double first_paint_ms = -1;
  // CPU time (user + system) the program and its children had spent when the mark showed: on a
  // busy machine the wall time swings with what else runs, this far less.
  double cpu_ms = 0;
  double pss_mb = 0;
  int processes = 0;
  std::map<std::string, Part> parts;  // by kind: "program", the web process's name, …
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

// Pss, Pss_Anon and Pss_File of a process, in kB.
Part pss_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  Part p;
  while (in >> key) {
    double kb = 0;
    if (key == "Pss:" && in >> kb) p.pss = kb;
    else if (key == "Pss_Anon:" && in >> kb) p.anon = kb;
    else if (key == "Pss_File:" && in >> kb) p.file = kb;
    in.ignore(4096, '\n');
  }
  p.count = 1;
  return p;
}

// utime + stime of a process, in ms.
double cpu_ms_of(int pid) {
  const auto st = varo::procfs::read_stat(static_cast<std::uint64_t>(pid));
  if (!st) return 0;
  return static_cast<double>(st->utime + st->stime) * 1000.0 / static_cast<double>(varo::procfs::ticks_per_second());
}

std::string comm_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name.empty() ? "?" : name;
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
      for (int p : tree_of(pid)) s.cpu_ms += cpu_ms_of(p);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::this_thread::sleep_for(std::chrono::seconds(4));  // idle
  for (int p : tree_of(pid)) {
    const Part part = pss_of(p);
    s.pss_mb += part.pss / 1024.0;
    ++s.processes;
    Part& kind = s.parts[p == pid ? std::string("program") : comm_of(p)];
    kind.pss += part.pss / 1024.0;
    kind.anon += part.anon / 1024.0;
    kind.file += part.file / 1024.0;
    kind.count += 1;
  }
  kill(pid, SIGTERM);
  for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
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

// The median of a side's own figures, printed beside its memory split; the ratios are never
// taken from these.
double median(const std::vector<std::optional<double>>& v) {
  std::vector<double> seen;
  for (const auto& x : v)
    if (x) seen.push_back(*x);
  return median(std::move(seen));
}

// The 1-minute load average, as /proc/loadavg gives it.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string first;
  in >> first;
  return first.empty() ? "?" : first;
}

std::string fmt_round(int round, const std::string& load) {
  char head[64];
  std::snprintf(head, sizeof head, "round %d (load %s):", round, load.c_str());
  return head;
}

struct Program {
  std::string path, label, title;
  // One entry per round; none where the round saw no first-paint mark.
  std::vector<std::optional<double>> paint, pss, cpu;
  std::vector<Sample> samples;
  int processes = 0;
  int failed = 0;
};

// Median PSS (total, private, file-backed) of each process kind over a program's runs; a kind
// missing from a run counts as 0 there.
void print_parts(const Program& p) {
  std::map<std::string, int> kinds;
  for (const auto& s : p.samples)
    for (const auto& [k, part] : s.parts) kinds[k] = std::max(kinds[k], part.count);
  for (const auto& [kind, count] : kinds) {
    std::vector<double> pss, anon, file;
    for (const auto& s : p.samples) {
      auto it = s.parts.find(kind);
      pss.push_back(it == s.parts.end() ? 0 : it->second.pss);
      anon.push_back(it == s.parts.end() ? 0 : it->second.anon);
      file.push_back(it == s.parts.end() ? 0 : it->second.file);
    }
    std::printf("  %-20s %9.1f MB   private %6.1f   file %6.1f   (%d)\n", kind.c_str(), median(pss), median(anon),
                median(file), count);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Windows come and go while the probe walks the tree: an error about one that just went is no
  // reason to end the bench.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <varo-vodorez> <startup_reference> [runs] [<another varo-vodorez>...]\n", argv[0]);
    return 2;
  }
  int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
  char tmpl[] = "/tmp/varo-startup-XXXXXX";
  fs::path base = mkdtemp(tmpl);
  std::vector<Program> programs;
  programs.push_back({argv[1], fs::path(argv[1]).filename().string(), "Varo Vodorez"});
  for (int i = 4; i < argc; ++i) programs.push_back({argv[i], argv[i], "Varo Vodorez"});
  programs.push_back({argv[2], fs::path(argv[2]).filename().string(), "reference"});
  if (programs.size() > 2) programs[0].label = argv[1];
  std::printf("rounds: first paint and idle PSS of");
  for (const auto& p : programs) std::printf("  %s", p.label.c_str());
  std::printf("; then each program's ratios to the bare window in that round\n");
  Program& ref = programs.back();
  // Each round on one line, with the machine's load as it began and as it ended: on a shared
  // machine the figures are relative, and a round that fell on a busy moment shows as such. The
  // programs run in turned-round order every other round, and the figures are the median of the
  // per-round ratios, so a busy moment weighs on both sides of the ratio it enters.
  for (int i = 0; i < runs; ++i) {
    const std::string load_before = load_average();
    for (std::size_t k = 0; k < programs.size(); ++k) {
      Program& p = programs[varo::bench::side_in_round(static_cast<std::size_t>(i), k, programs.size())];
      Sample s = measure(p.path, p.title, base / "home");
      if (s.first_paint_ms < 0) {
        ++p.failed;
        p.paint.emplace_back();
        p.pss.emplace_back();
        p.cpu.emplace_back();
        continue;
      }
      p.paint.emplace_back(s.first_paint_ms);
      p.pss.emplace_back(s.pss_mb);
      p.cpu.emplace_back(s.cpu_ms);
      p.processes = s.processes;
      p.samples.push_back(std::move(s));
    }
    std::string line = fmt_round(i + 1, load_before + " → " + load_average());
    for (const auto& p : programs) {
      char cell[64];
      if (p.paint.back())
        std::snprintf(cell, sizeof cell, "  %.0f ms (cpu %.0f) %.1f MB", *p.paint.back(), *p.cpu.back(), *p.pss.back());
      else std::snprintf(cell, sizeof cell, "  [no mark]");
      line += cell;
    }
    for (std::size_t k = 0; k + 1 < programs.size(); ++k) {
      const Program& p = programs[k];
      char cell[64];
      if (p.paint.back() && ref.paint.back())
        std::snprintf(cell, sizeof cell, "  | %.2fx %.2fx", *p.paint.back() / *ref.paint.back(),
                      *p.pss.back() / *ref.pss.back());
      else std::snprintf(cell, sizeof cell, "  | -");
      line += cell;
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  }
  std::printf("%-22s %14s %14s %14s %10s\n", "program", "first paint", "cpu to paint", "idle PSS", "processes");
  for (const auto& p : programs) {
    if (p.failed) {
      std::printf("%s\n  no first-paint mark seen in %d of %d runs; no figures\n", p.label.c_str(), p.failed, runs);
      continue;
    }
    std::printf("%s\n%-22s %11.0f ms %11.0f ms %11.1f MB %10d\n", p.label.c_str(), "", median(p.paint), median(p.cpu),
                median(p.pss), p.processes);
    print_parts(p);
  }
  bool ok = true;
  for (std::size_t i = 0; i + 1 < programs.size(); ++i) {
    const auto paint = varo::bench::median_of_ratios(programs[i].paint, ref.paint);
    const auto pss = varo::bench::median_of_ratios(programs[i].pss, ref.pss);
    const auto cpu = varo::bench::median_of_ratios(programs[i].cpu, ref.cpu);
    if (!paint || !pss || !cpu) {
      ok = false;
      continue;
    }
    std::printf(
        "ratio %s / bare window: first paint %.2fx, idle PSS %.2fx (aim: <= 1.2x and <= 1.1x); "
        "CPU to first paint %.2fx\n",
        programs[i].label.c_str(), *paint, *pss, *cpu);
  }
  if (ref.failed) ok = false;
  std::printf("(median of the per-round ratios of %d alternating rounds)\n", runs);
  fs::remove_all(base);
  return ok ? 0 : 1;
}
