// A benchmark column's memory is its own processes' alone: side programs already running under the
// benchmark (display, sound server, picture source) count in no column.
#include "bench/bench_process.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

using namespace varo;

namespace {

constexpr long kHeldKb = 64 * 1024;

// A side program that holds 64 MiB of written memory until killed (or for 60 s at most).
std::optional<process::Child> holding_child() {
  auto c =
      process::spawn({.program = "python3",
                      .args = {"-c", "import time\nb = b'x' * (64 << 20)\nprint('held', flush=True)\ntime.sleep(60)"},
                      .pipe_stdin = false,
                      .pipe_stderr = false});
  if (!c) {
    ADD_FAILURE() << c.error();
    return std::nullopt;
  }
  // Its own line says the memory is written; bounded by the child's own life.
  char ch = 0;
  while (::read(c->stdout_fd(), &ch, 1) == 1 && ch != '\n') {
  }
  return std::move(*c);
}

}  // namespace

TEST(BenchMemory, SideProgramsRunningBeforeAColumnAreNotItsMemory) {
  auto side = holding_child();
  ASSERT_TRUE(side);
  ASSERT_GE(bench::rss_kb(side->pid()), kHeldKb);
  const long self = bench::rss_kb(static_cast<int>(::getpid()));
  bench::PeakTreeRss column;
  const long peak = column.stop();
  EXPECT_LT(peak, self + kHeldKb / 2) << "the side program's memory was counted";
  EXPECT_GE(peak, self / 2);
  side->kill();
}

TEST(BenchMemory, WhatAColumnStartsIsItsMemory) {
  bench::PeakTreeRss column;
  auto helper = holding_child();
  ASSERT_TRUE(helper);
  EXPECT_GE(bench::tree_rss_kb(static_cast<int>(::getpid())), kHeldKb);
  EXPECT_GE(column.stop(), kHeldKb);
  helper->kill();
}

TEST(BenchMemory, AColumnRootedAtAProgramCountsThatProgram) {
  auto program = holding_child();
  ASSERT_TRUE(program);
  bench::PeakTreeRss column(program->pid());
  EXPECT_GE(column.stop(), kHeldKb);
  program->kill();
}

// Ended by SIGTERM, a benchmark ends what it started (a program that ignores the signal too, after
// a bounded wait) and removes its folder: nothing of it is left running or on disk.
TEST(BenchEnd, ASignalEndsTheChildrenAndRemovesTheFolder) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "varo-bench-end-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path root = std::filesystem::path(tmpl) / "bench";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t bench = ::fork();
  ASSERT_GE(bench, 0);
  if (bench == 0) {
    bench::end_children_on_signal();
    bench::private_folders(root);
    auto plain = process::spawn({.program = "sleep", .args = {"60"}, .pipe_stdin = false, .pipe_stdout = false});
    auto stubborn = process::spawn(
        {.program = "sh", .args = {"-c", "trap '' TERM; sleep 60 & wait"}, .pipe_stdin = false, .pipe_stdout = false});
    if (!plain || !stubborn) ::_exit(2);
    const int pids[2] = {plain->pid(), stubborn->pid()};
    (void)::write(ready[1], pids, sizeof pids);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  int pids[2] = {0, 0};
  ASSERT_EQ(::read(ready[0], pids, sizeof pids), static_cast<long>(sizeof pids));
  ::close(ready[0]);
  ASSERT_TRUE(std::filesystem::exists(root / "run"));
  ASSERT_EQ(::kill(bench, SIGTERM), 0);
  int status = 0;
  pid_t got = 0;
  for (int i = 0; i < 300 && got == 0; ++i) {  // the ending's own waits are bounded at a few seconds
    got = ::waitpid(bench, &status, WNOHANG);
    if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (got == 0) {
    (void)process::kill_tree(bench);
    (void)::waitpid(bench, &status, 0);
  }
  ASSERT_EQ(got, bench) << "the benchmark did not end";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
  for (int pid : pids) EXPECT_FALSE(process::alive(pid)) << pid;
  EXPECT_FALSE(std::filesystem::exists(root));
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
}

// The standard load is two loops per CPU the bench may run on: pinned to two CPUs (as under
// `taskset -c 12-13`), it starts four, whatever the machine has online.
TEST(BenchLoad, CountsTheCpusTheBenchMayRunOn) {
  cpu_set_t had;
  CPU_ZERO(&had);
  ASSERT_EQ(::sched_getaffinity(0, sizeof had, &had), 0);
  if (CPU_COUNT(&had) < 2) GTEST_SKIP() << "needs two CPUs";
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; ++c)
    if (CPU_ISSET(c, &had)) CPU_SET(c, &two), ++n;
  ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);
  EXPECT_EQ(threads::usable_cpus(), 2u);
  EXPECT_EQ(bench::BusyLoad(2).loops(), 4u);
  ASSERT_EQ(::sched_setaffinity(0, sizeof had, &had), 0);
  EXPECT_EQ(threads::usable_cpus(), static_cast<unsigned>(CPU_COUNT(&had)));
}
