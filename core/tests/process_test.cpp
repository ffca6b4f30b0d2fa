#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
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
                             "; do [ -e /proc/$$/fd/$fd ] && echo $fd; done > " + mark + ".tmp; mv " + mark + ".tmp " +
                             mark;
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

// What a spawned child starts with, whatever the calling thread had: its own process group,
// the directory and environment asked for, /dev/null where nothing is piped, SIGPIPE at its
// default and no signal blocked (a thread that blocks SIGPIPE for its own writes is common here,
// and the capture helper ignores it process-wide).
TEST(Process, ASpawnedChildStartsClean) {
  char dir[] = "/tmp/varo-spawn-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  sigset_t pipe_only, before;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &pipe_only, &before), 0);
  const auto old_disposition = std::signal(SIGPIPE, SIG_IGN);
  const std::string script =
      "echo pgid=$(cut -d' ' -f5 /proc/$$/stat) pid=$$; echo cwd=$(pwd); echo set=$VARO_SPAWN_SET unset=${HOME:-gone};"
      " readlink /proc/$$/fd/0; echo err >&2";
  auto r = process::run({.program = "sh",
                         .args = {"-c", script},
                         .cwd = std::string(dir),
                         .env_set = {{"VARO_SPAWN_SET", "yes"}},
                         .env_unset = {"HOME"},
                         .pipe_stdin = false,
                         .pipe_stderr = false},
                        5s);
  // The signal state read by the spawned program itself: a shell blocks signals around its own forks.
  auto signals = process::run({.program = "grep", .args = {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}}, 5s);
  std::signal(SIGPIPE, old_disposition);
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(signals) << signals.error();
  const std::string& out = r->out;
  const auto pgid = out.substr(out.find("pgid=") + 5, out.find(' ') - out.find("pgid=") - 5);
  const auto pid =
      out.substr(out.find("pid=", out.find(' ')) + 4, out.find('\n') - out.find("pid=", out.find(' ')) - 4);
  EXPECT_EQ(pgid, pid) << out;
  EXPECT_NE(out.find(std::string("cwd=") + dir + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("set=yes unset=gone"), std::string::npos) << out;
  EXPECT_NE(out.find("/dev/null"), std::string::npos) << out;
  EXPECT_EQ(r->err, "");
  EXPECT_EQ(r->exit_code, 0);
  const std::string& sig = signals->out;
  EXPECT_NE(sig.find("SigBlk:\t0000000000000000"), std::string::npos) << sig;
  // SIGPIPE is signal 13: bit 12 of the ignored set stays clear.
  const auto at = sig.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos) << sig;
  EXPECT_EQ(std::stoull(sig.substr(at + 8, 16), nullptr, 16) & (1ull << 12), 0u) << sig;
  ::rmdir(dir);
}

TEST(Process, AChildThatCannotStartIsAnError) {
  char dir[] = "/tmp/varo-spawn-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string not_executable = std::string(dir) + "/plain";
  FILE* f = std::fopen(not_executable.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  struct Case {
    const char* name;
    process::Spec spec;
  } cases[] = {
      {"not executable", {.program = not_executable}},
      {"no such directory", {.program = "true", .cwd = std::string(dir) + "/missing"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = process::spawn(c.spec);
    ASSERT_FALSE(child);
    EXPECT_TRUE(child.error().starts_with("启动进程失败：")) << child.error();
  }
  // Nothing was left behind to reap.
  EXPECT_TRUE(process::children_of(::getpid()).empty());
  std::remove(not_executable.c_str());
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
  std::atomic<std::size_t> ended{0};
  std::thread churn([&] {
    // Short lives end mid-read most often; slightly longer ones make sure some are seen.
    for (bool brief = true; !done; brief = !brief) {
      (void)(brief ? process::run({.program = "true"}, 10s)
                   : process::run({.program = "sleep", .args = {"0.002"}}, 10s));
      ++ended;
    }
  });
  // Enough children seen and gone that some ended mid-read; the time cap only bounds a machine
  // that never lets the churn run, and then the counts below say so.
  constexpr std::size_t kSeen = 20, kEnded = 20;
  const auto cap = std::chrono::steady_clock::now() + 600s;
  std::size_t seen = 0;
  EXPECT_NO_THROW({
    while ((seen < kSeen || ended < kEnded) && std::chrono::steady_clock::now() < cap)
      for (int pid : process::children_of(::getpid())) {
        ++seen;
        (void)process::alive(pid);
        (void)process::start_ticks(pid);
      }
  });
  done = true;
  churn.join();
  EXPECT_GE(seen, kSeen);
  EXPECT_GE(ended.load(), kEnded);
}

}  // namespace
