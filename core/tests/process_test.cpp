#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/process.hpp"

using namespace varo;
using namespace std::chrono_literals;

namespace {

TEST(Process, RunCollectsOutputAndExitCode) {
  auto r = process::run({.program = "sh", .args = {"-c", "printf out; printf err >&2; exit 3"}}, 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(r->err, "err");
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->timed_out);
}

TEST(Process, ArgumentsAreNeverInterpretedByAShell) {
  auto r = process::run({.program = "printf", .args = {"%s", "$(id); rm -rf x"}}, 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "$(id); rm -rf x");
}

TEST(Process, AChildPastItsLimitIsKilled) {
  auto r = process::run({.program = "sleep", .args = {"30"}}, 200ms);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
}

TEST(Process, OutputLimitTruncates) {
  auto r = process::run({.program = "head", .args = {"-c", "100000", "/dev/zero"}}, 5s, 1000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_TRUE(r->truncated);
}

TEST(Process, MissingProgramIsAnError) {
  EXPECT_FALSE(process::spawn({.program = "/nonexistent/program"}));
  EXPECT_FALSE(process::launch_detached({.program = "no-such-program-anywhere"}));
}

// A detached program outlives us and must hold none of our files or pipes: a caller reading our
// output would otherwise wait for it, and it would keep our log open.
TEST(Process, ADetachedProgramHoldsNoneOfOurDescriptors) {
  char dir[] = "/tmp/varo-detached-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);  // inheritable, as a caller's pipe or a log file is
  const std::string mark = std::string(dir) + "/seen";
  const std::string script = "for fd in " + std::to_string(p[0]) + " " + std::to_string(p[1]) +
                             "; do [ -e /proc/$$/fd/$fd ] && echo $fd; done > " + mark + ".tmp; mv " + mark + ".tmp " + mark;
  ASSERT_TRUE(process::launch_detached({.program = "sh", .args = {"-c", script}}));
  for (int i = 0; i < 500 && ::access(mark.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(10ms);
  FILE* f = std::fopen(mark.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[64] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  EXPECT_EQ(n, 0u) << "inherited: " << buf;
  ::close(p[0]);
  ::close(p[1]);
  std::remove(mark.c_str());
  ::rmdir(dir);
}

TEST(Process, IdentityAndTreeKill) {
  auto child = process::spawn({.program = "sh", .args = {"-c", "sleep 30 & sleep 30"}});
  ASSERT_TRUE(child);
  int pid = child->pid();
  EXPECT_TRUE(process::alive(pid));
  EXPECT_TRUE(process::start_ticks(pid));
  EXPECT_EQ(process::image_name(::getpid()).value_or(""), "core_tests");
  // The shell starts its background child in its own time; wait for it rather than guess.
  std::vector<int> kids;
  for (int i = 0; i < 500 && kids.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    kids = process::children_of(pid);
  }
  ASSERT_FALSE(kids.empty());
  EXPECT_TRUE(process::kill_tree(pid));
  child->try_wait();
  for (int k : kids) EXPECT_FALSE(process::alive(k));
}

// Processes end while their /proc entries are being read: one that is gone between the
// open and the read is simply not there, never an exception.
TEST(Process, ProcessesEndingMidReadAreJustGone) {
  std::atomic<bool> done{false};
  std::thread churn([&] {
    // Short lives end mid-read most often; slightly longer ones make sure some are seen.
    for (bool brief = true; !done; brief = !brief)
      (void)(brief ? process::run({.program = "true"}, 1s) : process::run({.program = "sleep", .args = {"0.002"}}, 1s));
  });
  const auto until = std::chrono::steady_clock::now() + 1s;
  std::size_t seen = 0;
  EXPECT_NO_THROW({
    while (std::chrono::steady_clock::now() < until)
      for (int pid : process::children_of(::getpid())) {
        ++seen;
        (void)process::alive(pid);
        (void)process::start_ticks(pid);
      }
  });
  done = true;
  churn.join();
  EXPECT_GT(seen, 0u);
}

}  // namespace
