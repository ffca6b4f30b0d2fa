// fake-game: a stand-in for the game process in tests. Copy or link it under the game's file name
// ("r5varo_dx12.exe") and it runs like a game as far as process tuning can see: busy threads with
// fixed processor shares and a few idle ones.
//   fake-game [--busy 40,20,14.9] [--idle N] [--seconds S]
//       Prints "ready <pid> <tid>…" (busy threads first, in the order given) and runs until ended,
//       or for at most S seconds (120 by default).
//   fake-game --with-pid PID -- PROGRAM [ARGS…]
//       Starts PROGRAM as process PID (a pid that has just been freed; needs root), prints
//       "started PID" and waits for it, ending it when ended itself.
#include <linux/sched.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> g_stop{false};
volatile pid_t g_child = 0;

void on_term(int) { g_stop = true; }
void forward_term(int sig) {
  if (g_child > 0) ::kill(g_child, sig);
}

std::uint64_t nanos(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(t.tv_nsec);
}

// Uses `share` percent of one processor: spins while its own processor time is behind that share
// of the time gone by, sleeps otherwise, so that it never runs ahead of the share.
void busy(double share, std::atomic<pid_t>* tid) {
  *tid = static_cast<pid_t>(::syscall(SYS_gettid));
  const std::uint64_t start_wall = nanos(CLOCK_MONOTONIC), start_cpu = nanos(CLOCK_THREAD_CPUTIME_ID);
  while (!g_stop) {
    const double due = static_cast<double>(nanos(CLOCK_MONOTONIC) - start_wall) * share / 100.0;
    if (static_cast<double>(nanos(CLOCK_THREAD_CPUTIME_ID) - start_cpu) < due) {
      const std::uint64_t until = nanos(CLOCK_THREAD_CPUTIME_ID) + 200'000;  // 0.2 ms of work
      while (nanos(CLOCK_THREAD_CPUTIME_ID) < until) {
      }
    } else {
      ::usleep(500);
    }
  }
}

void idle(std::atomic<pid_t>* tid) {
  *tid = static_cast<pid_t>(::syscall(SYS_gettid));
  while (!g_stop) ::usleep(20'000);
}

int run_with_pid(pid_t pid, char** argv) {
  pid_t want = pid;
  clone_args args{};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<std::uint64_t>(&want);
  args.set_tid_size = 1;
  const long child = ::syscall(SYS_clone3, &args, sizeof args);
  if (child < 0) {
    std::fprintf(stderr, "clone3 with pid %d failed: %s\n", pid, std::strerror(errno));
    return 2;
  }
  if (child == 0) {
    ::execv(argv[0], argv);
    std::fprintf(stderr, "exec %s failed: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
  }
  g_child = static_cast<pid_t>(child);
  ::signal(SIGTERM, forward_term);
  ::signal(SIGINT, forward_term);
  std::printf("started %ld\n", child);
  std::fflush(stdout);
  int status = 0;
  while (::waitpid(static_cast<pid_t>(child), &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<double> shares;
  int idle_count = 2;
  int seconds = 120;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--with-pid" && i + 2 < argc && std::string(argv[i + 2]) == "--" && i + 3 < argc)
      return run_with_pid(static_cast<pid_t>(std::atoi(argv[i + 1])), argv + i + 3);
    if (a == "--busy" && i + 1 < argc) {
      std::string list = argv[++i];
      for (std::size_t at = 0; at <= list.size();) {
        const auto comma = list.find(',', at);
        shares.push_back(std::atof(list.substr(at, comma - at).c_str()));
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
    } else if (a == "--idle" && i + 1 < argc) {
      idle_count = std::atoi(argv[++i]);
    } else if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: fake-game [--busy P,P,…] [--idle N] [--seconds S] | --with-pid PID -- PROGRAM…\n");
      return 3;
    }
  }
  ::signal(SIGTERM, on_term);
  ::signal(SIGINT, on_term);
  std::vector<std::atomic<pid_t>> tids(shares.size() + static_cast<std::size_t>(idle_count));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < shares.size(); ++i) threads.emplace_back(busy, shares[i], &tids[i]);
  for (int i = 0; i < idle_count; ++i) threads.emplace_back(idle, &tids[shares.size() + static_cast<std::size_t>(i)]);
  for (auto& t : tids)
    while (t.load() == 0) ::usleep(1000);
  std::printf("ready %d", static_cast<int>(::getpid()));
  for (auto& t : tids) std::printf(" %d", static_cast<int>(t.load()));
  std::printf("\n");
  std::fflush(stdout);
  const std::uint64_t end = nanos(CLOCK_MONOTONIC) + static_cast<std::uint64_t>(seconds) * 1'000'000'000ull;
  while (!g_stop && nanos(CLOCK_MONOTONIC) < end) ::usleep(20'000);
  g_stop = true;
  for (auto& t : threads) t.join();
  return 0;
}
