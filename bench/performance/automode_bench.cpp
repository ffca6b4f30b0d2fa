// One suppression pass of the automatic game mode over 300 processes of its own (20 busy, 280
// idle) beside `ps -eo pid,comm,time` listing the same processes. Median of 20 passes: wall time
// (the transaction lock is held for the whole pass), the pass's own CPU time, and ps's. Each pass
// lowers the 20 busy programs (checked), which are put back before the next one.
//   automode_bench [passes]
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "performance/auto_mode.hpp"

namespace fs = std::filesystem;
using namespace varo::performance;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double thread_cpu_ms() {
  rusage ru{};
  ::getrusage(RUSAGE_THREAD, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}
double children_cpu_ms() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}
std::vector<pid_t> g_children;
fs::path g_root;
void stop_all() {
  for (auto p : g_children) ::kill(p, SIGKILL);
  for (auto p : g_children) ::waitpid(p, nullptr, 0);
  g_children.clear();
  if (!g_root.empty()) fs::remove_all(g_root);
}
[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "automode_bench: %s\n", why.c_str());
  stop_all();
  std::exit(1);
}
// A child with its output thrown away (a busy one spins in yes).
pid_t start(const fs::path& program, const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
#ifndef VARO_TEST_BUILD
  die("needs a test build (the mode kept to this program's own processes)");
#else
  const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const fs::path root = fs::temp_directory_path() / ("automode-bench-" + std::to_string(::getpid()));
  fs::create_directories(root);
  g_root = root;
  ::setenv("APPDATA", (root / "roaming").c_str(), 1);
  ::setenv("LOCALAPPDATA", (root / "local").c_str(), 1);
  ::setenv("VARO_TEST_AUTO_MODE_SCOPE", std::to_string(::getpid()).c_str(), 1);
  fs::copy_file("/usr/bin/yes", root / "busy.exe");
  fs::copy_file("/bin/sleep", root / "idle.exe");
  std::vector<pid_t>& children = g_children;
  std::vector<pid_t> busy;
  for (int i = 0; i < 20; ++i) busy.push_back(start(root / "busy.exe", {})), children.push_back(busy.back());
  for (int i = 0; i < 280; ++i) children.push_back(start(root / "idle.exe", {"600"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  std::vector<double> pass_ms, pass_cpu, ps_ms, ps_cpu;
  auto_mode::AutoSuppressionState state;
  // The first pass only takes the samples the next one measures from.
  {
    auto guard = runtime::lock_transactions();
    (void)auto_mode::suppress_background({}, state);
  }
  std::vector<double> lowered_counts;
  for (int i = 0; i < passes; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto t0 = Clock::now();
    const double c0 = thread_cpu_ms();
    {
      auto guard = runtime::lock_transactions();
      if (auto s = auto_mode::suppress_background({}, state); !s) die(s.error());
      if (auto s = auto_mode::release_idle(state); !s) die(s.error());
    }
    const double cpu = thread_cpu_ms() - c0;
    const double wall = ms_since(t0);
    std::set<std::uint32_t> lowered;
    for (const auto& e : state.entries) lowered.insert(e.pid);
    std::size_t busy_lowered = 0;
    for (auto p : busy) busy_lowered += lowered.contains(static_cast<std::uint32_t>(p));
    if (lowered.size() != busy_lowered) die("an idle program was lowered");
    // On a loaded machine a busy program can get too little processor time in one window to count
    // as busy (it is then lowered in a later pass): the figures say how many each pass lowered.
    if (busy_lowered == 0) die("pass " + std::to_string(i) + " lowered nothing");
    pass_cpu.push_back(cpu);
    pass_ms.push_back(wall);
    lowered_counts.push_back(static_cast<double>(busy_lowered));
    {
      auto guard = runtime::lock_transactions();
      if (auto s = auto_mode::restore_suppressed(state, true); !s) die(s.error());
    }
    if (!state.entries.empty()) die("not every program was put back");
    // Put back, the busy ones start over from a fresh sample.
    auto_mode::with_activity([](auto_mode::SuppressionActivity& a) { a = {}; });
    {
      auto guard = runtime::lock_transactions();
      (void)auto_mode::suppress_background({}, state);
    }

    const double k0 = children_cpu_ms();
    const auto t1 = Clock::now();
    FILE* ps = ::popen("ps -eo pid,comm,time", "r");
    if (!ps) die("ps did not start");
    std::size_t ours = 0;
    char line[512];
    while (std::fgets(line, sizeof line, ps))
      if (std::strstr(line, "busy.exe") || std::strstr(line, "idle.exe")) ++ours;
    if (::pclose(ps) != 0) die("ps failed");
    ps_ms.push_back(ms_since(t1));
    ps_cpu.push_back(children_cpu_ms() - k0);
    if (ours != 300) die("ps listed " + std::to_string(ours) + " of our processes");
  }
  stop_all();
  std::printf("automatic game mode pass over 300 processes (20 busy), %d passes (median ms)\n", passes);
  std::printf("  pass %.2f (transaction lock held as long)   pass CPU %.2f   programs lowered per pass %.0f\n",
              median(pass_ms), median(pass_cpu), median(lowered_counts));
  std::printf("  ps -eo pid,comm,time %.2f   ps CPU %.2f\n", median(ps_ms), median(ps_cpu));
  return 0;
#endif
}
