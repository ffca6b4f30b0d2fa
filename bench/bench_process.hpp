#pragma once
// Side programs of the benchmarks (display servers, window managers, reference encoders): started
// with no pipes so their chatter cannot fill a buffer and stall them; a benchmark that cannot start
// one has nothing honest to print, so it ends.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/process.hpp"
#include "core/procfs.hpp"
#include "core/threads.hpp"

namespace varo::bench {

// The benchmark's own temporary folder (private_folders names it), for an end by a signal, which
// skips the destructor that would remove it.
inline std::mutex g_private_root_mu;
inline std::filesystem::path g_private_root;

// Set once a signal's ending has begun.
inline std::atomic<bool> g_ending_by_signal{false};

// A benchmark ended by a signal (a time limit, Ctrl-C) ends what it started first: its display,
// sound server, source, loops and encoders are its children, each the head of a process group of
// its own. Called first in main, before any thread starts, so that only the waiting thread takes
// these signals (the children start with none blocked).
inline void end_children_on_signal() {
  // The program may end on its own meanwhile (a display that went away ends its connection with
  // exit()): its exit waits for the ending below, which ends the process itself.
  std::atexit([] {
    for (int i = 0; i < 150 && g_ending_by_signal.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) return;
    g_ending_by_signal = true;
    const int self = static_cast<int>(::getpid());
    // The display goes last: the program's own connection to it ends the program when it closes.
    auto display = [](int pid) { return process::image_name(pid).value_or("") == "Xvfb"; };
    for (const bool last : {false, true}) {
      auto these = [&] {
        std::vector<int> out;
        for (int pid : process::children_of(self))
          if (display(pid) == last) out.push_back(pid);
        return out;
      };
      for (int pid : these()) ::kill(-pid, SIGTERM), ::kill(pid, SIGTERM);
      // Some servers deadlock in their own exit: a bounded wait, then SIGKILL for what is left.
      for (int i = 0; i < 30 && !these().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
      }
      for (int pid : these()) (void)process::kill_tree(pid);
    }
    {
      std::lock_guard lk(g_private_root_mu);
      std::error_code ec;
      if (!g_private_root.empty()) std::filesystem::remove_all(g_private_root, ec);
    }
    std::fprintf(stderr, "ended by signal %d: no figures\n", sig);
    ::_exit(128 + sig);
  }).detach();
}

inline process::Child quiet(process::Spec s) {
  s.pipe_stdin = s.pipe_stdout = s.pipe_stderr = false;
  auto c = process::spawn(s);
  if (!c) {
    std::fprintf(stderr, "%s\n", c.error().c_str());
    std::exit(1);
  }
  return std::move(*c);
}

// User and system CPU seconds in a usage record, and of this process or its reaped children.
inline double cpu_seconds(const rusage& ru) {
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}
inline double cpu_seconds(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  return cpu_seconds(ru);
}

// CPU seconds the calling thread has used: what a bench's own helper thread (a sampler, a watcher)
// spent in this process, for taking out of a side that runs in-process.
inline double thread_cpu_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU seconds of this process's children that still run (the reaped ones are RUSAGE_CHILDREN's).
inline double live_children_cpu_seconds() {
  double ticks = 0;
  for (int pid : process::children_of(static_cast<int>(::getpid())))
    if (const auto st = procfs::read_stat(static_cast<std::uint64_t>(pid)))
      ticks += static_cast<double>(st->utime + st->stime);
  return ticks / static_cast<double>(procfs::ticks_per_second());
}

// The folder an end by a signal removes (see end_children_on_signal).
inline void remove_on_signal(const std::filesystem::path& root) {
  std::lock_guard lk(g_private_root_mu);
  g_private_root = root;
}

// Every folder the program under test may write to, inside the benchmark's own temporary folder; no
// sound server but the one the benchmark starts, and no session bus (a library asking for one would
// otherwise autolaunch a daemon that outlives the run).
inline void private_folders(const std::filesystem::path& root) {
  remove_on_signal(root);
  std::filesystem::create_directories(root / "run");
  ::chmod((root / "run").c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
  ::setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
  ::setenv("APPDATA", (root / "roaming").c_str(), 1);
  ::unsetenv("PULSE_SERVER");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/dev/null/no-session-bus", 1);
}

// A private sound server with the given modules (after the native protocol), answering before this
// returns; "game" becomes the default sink and "micsrc" the default source.
inline process::Child start_sound(const std::vector<std::string>& modules) {
  process::Spec spec{.program = "pulseaudio",
                     .args = {"--daemonize=no", "--exit-idle-time=-1", "-n", "--disable-shm=yes",
                              "--load=module-native-protocol-unix"}};
  for (const auto& m : modules) spec.args.push_back("--load=" + m);
  auto pulse = quiet(std::move(spec));
  for (int i = 0; i < 100; ++i) {
    auto r = process::run({.program = "pactl", .args = {"info"}}, std::chrono::seconds(2));
    if (r && r->exit_code == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  (void)process::run({.program = "pactl", .args = {"set-default-source", "micsrc"}}, std::chrono::seconds(5));
  (void)process::run({.program = "pactl", .args = {"set-default-sink", "game"}}, std::chrono::seconds(5));
  return pulse;
}

// An Xvfb of the given size that picks a free display itself; DISPLAY names it on return.
inline process::Child start_display(int width, int height) {
  auto x = process::spawn(
      {.program = "Xvfb",
       .args = {"-displayfd", "1", "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24",
                "-nolisten", "tcp", "-noreset"},
       .pipe_stdin = false,
       .pipe_stderr = false});
  if (!x) {
    std::fprintf(stderr, "%s\n", x.error().c_str());
    std::exit(1);
  }
  std::string number;
  pollfd pfd{x->stdout_fd(), POLLIN, 0};
  char ch;
  while (::poll(&pfd, 1, 10000) > 0 && ::read(x->stdout_fd(), &ch, 1) == 1 && ch != '\n') number += ch;
  if (number.empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    std::exit(1);
  }
  ::setenv("DISPLAY", (":" + number).c_str(), 1);
  return std::move(*x);
}

// The standard background load: `per_cpu` busy loops per CPU the bench may run on (a bench under
// taskset loads its own CPUs, not the machine's), at normal priority, ended (SIGKILL, reaped) when
// the holder goes; none for 0. Each loop also ends once the bench is gone, so a bench that is
// killed leaves none behind.
class BusyLoad {
 public:
  explicit BusyLoad(int per_cpu) {
    const long cpus = threads::usable_cpus();
    const std::string owner = std::to_string(::getpid());
    for (long i = 0; i < per_cpu * cpus; ++i)
      loops_.push_back(
          quiet({.program = "bash",
                 .args = {"-c", "while [ -d /proc/$0 ]; do for ((i = 0; i < 50000; i++)); do :; done; done", owner}}));
  }
  BusyLoad(BusyLoad&&) = default;
  BusyLoad& operator=(BusyLoad&&) = default;
  ~BusyLoad() {
    for (auto& l : loops_) l.kill();
  }
  std::size_t loops() const { return loops_.size(); }

 private:
  std::vector<process::Child> loops_;
};

// The one-minute load average, printed beside each round's figures.
inline double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// The rounds a bench runs each configuration in: without added load, then under two busy loops per
// CPU (given a few seconds to take the CPUs); the label names the round and its load average.
inline constexpr int kLoadRounds[] = {0, 2};
inline std::optional<BusyLoad> start_round_load(int per_cpu) {
  std::optional<BusyLoad> load;
  if (per_cpu == 0) return load;
  load.emplace(per_cpu);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  return load;
}
inline std::string round_label(int per_cpu) {
  char text[96];
  std::snprintf(text, sizeof text, "%s (load average %.1f)", per_cpu ? "two busy loops per CPU" : "no added load",
                load_average());
  return text;
}

// A game stand-in holds its rate at the tuner's "high", so that what a file repeats is the
// encoder's doing, not a source that fell behind the load (it runs under another file name than the
// game's: the engine's threads, which take at most a running game's priority, stay at normal like
// ffmpeg's). The
// display server goes with it: it puts the source's pictures on the screen, and starved by the
// load it shows them late, as repeats for every side alike.
inline void raise_source(int pid) { (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), -10); }
inline void raise_source(int display_pid, int source_pid) {
  raise_source(display_pid);
  raise_source(source_pid);
}

// The resident memory of one process in KiB (statm's second field); 0 when it is gone.
inline long rss_kb(int pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  long size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The descendants of a process (not the process itself), by pid.
inline std::set<int> descendants(int root) {
  std::map<int, std::vector<int>> children;
  for (int pid : procfs::all_pids())
    if (auto st = procfs::read_stat(static_cast<std::uint64_t>(pid)))
      children[static_cast<int>(st->ppid)].push_back(pid);
  std::set<int> out;
  std::vector<int> todo{root};
  while (!todo.empty()) {
    const int pid = todo.back();
    todo.pop_back();
    if (auto it = children.find(pid); it != children.end())
      for (int c : it->second)
        if (out.insert(c).second) todo.push_back(c);
  }
  return out;
}

// A process and its descendants together, in KiB, leaving out the processes in `skip` and theirs.
inline long tree_rss_kb(int root, const std::set<int>& skip = {}) {
  long total = rss_kb(root);
  std::set<int> skipped;
  for (int s : skip) {
    skipped.insert(s);
    skipped.merge(descendants(s));
  }
  for (int pid : descendants(root))
    if (!skipped.contains(pid)) total += rss_kb(pid);
  return total;
}

// The peak of a memory figure (KiB) while one column runs, sampled every 50 ms, with one last
// sample when it stops. The sampling walks /proc and costs a share of a core: a column that runs in
// this process takes the sampler's own CPU (sampler_cpu_seconds) out of its figure, so that no side
// pays for the measuring.
class PeakRss {
 public:
  explicit PeakRss(std::function<long()> sample)
      : sample_(std::move(sample)), peak_(sample_()), sampler_([this] {
          while (!done_.load()) {
            peak_.store(std::max(peak_.load(), sample_()));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
          sampler_cpu_.store(thread_cpu_seconds());
        }) {}
  PeakRss(const PeakRss&) = delete;
  PeakRss& operator=(const PeakRss&) = delete;
  ~PeakRss() { stop(); }
  long stop() {
    if (!done_.exchange(true)) {
      if (sampler_.joinable()) sampler_.join();
      peak_.store(std::max(peak_.load(), sample_()));
    }
    return peak_.load();
  }
  // The sampler thread's CPU seconds, once stopped.
  double sampler_cpu_seconds() const { return sampler_cpu_.load(); }

 private:
  std::function<long()> sample_;
  std::atomic<bool> done_{false};
  std::atomic<long> peak_;
  std::atomic<double> sampler_cpu_{0};
  std::thread sampler_;
};

// The peak resident memory of one column's own processes, the same way for every column: the
// process the column runs in (this one, for an engine that runs in-process; the reference
// program's own) and whatever it starts. The side programs already running under it when the
// column began (display, sound server, picture source, busy loops) are not the column's and are
// left out. A process's own peak (ru_maxrss) would carry the largest of all earlier columns into
// every later one, and a single process's misses its helpers.
class PeakTreeRss : public PeakRss {
 public:
  explicit PeakTreeRss(int root = static_cast<int>(::getpid()))
      : PeakRss([root, skip = descendants(root)] { return tree_rss_kb(root, skip); }) {}
};

// One process (a helper, ffmpeg) while it runs. The usage a wait hands back is no measure of such a
// child: one that posix_spawn started shares the spawning process's pages until it execs, and its
// peak counts them.
class PeakProcessRss : public PeakRss {
 public:
  explicit PeakProcessRss(int pid) : PeakRss([pid] { return rss_kb(pid); }) {}
};

}  // namespace varo::bench
