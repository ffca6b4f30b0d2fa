#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/io.hpp"
#include "core/procfs.hpp"

using namespace varo;

namespace {

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// The ways a whole-buffer write ends: written, refused by the stop flag, out of time on a full
// pipe, and a closed socket peer as EPIPE (no signal ends the test).
TEST(Io, WriteAllOutcomes) {
  {
    Pipe p;
    ASSERT_EQ(io::write_all(p.fds[1], "hello", 5), 0);
    char buf[8] = {};
    EXPECT_EQ(::read(p.fds[0], buf, sizeof buf), 5);
  }
  {
    Pipe p;
    std::atomic<bool> stop{true};
    io::WriteOptions o;
    o.stop = &stop;
    EXPECT_EQ(io::write_all(p.fds[1], "x", 1, o), ECANCELED);
  }
  {
    Pipe p;
    ::fcntl(p.fds[1], F_SETFL, O_NONBLOCK);
    const std::string block(1 << 20, 'z');
    std::size_t written = 0;
    io::WriteOptions o;
    o.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    o.written = &written;
    // The pipe fills up and nobody reads it: with a deadline, EAGAIN waits and the deadline ends
    // it, and the caller learns how much of the block went.
    EXPECT_EQ(io::write_all(p.fds[1], block.data(), block.size(), o), ETIMEDOUT);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, block.size());
  }
  {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ::close(sv[1]);
    io::WriteOptions o;
    o.socket = true;
    EXPECT_EQ(io::write_all(sv[0], "gone", 4, o), EPIPE);
    ::close(sv[0]);
  }
}

TEST(Io, ReadFileTellsOpenFromRead) {
  auto missing = io::read_file("/nonexistent/file");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().at_open);
  auto folder = io::read_file("/");
  ASSERT_FALSE(folder);
  EXPECT_FALSE(folder.error().at_open);
  EXPECT_EQ(folder.error().error, EISDIR);
}

// Command names may hold spaces and ')'; only the last ')' ends them.
TEST(Procfs, StatLines) {
  const std::string tail = " 0 0 0 -1 4194560 100 0 0 0 7 3 0 0 20 0 1 0 12345 1000 10";
  auto s = procfs::parse_stat("42 (a b) c)) S 7" + tail);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, 'S');
  EXPECT_EQ(s->ppid, 7u);
  EXPECT_EQ(s->flags, 4194560u);
  EXPECT_EQ(s->utime, 7u);
  EXPECT_EQ(s->stime, 3u);
  EXPECT_EQ(s->start_ticks, 12345u);
  EXPECT_FALSE(procfs::parse_stat("42 (x) S 7 0"));
  EXPECT_FALSE(procfs::parse_stat("no parenthesis"));
  EXPECT_FALSE(procfs::parse_stat("42 (x) S seven" + tail));

  auto self = procfs::read_stat(static_cast<std::uint64_t>(::getpid()));
  ASSERT_TRUE(self);
  EXPECT_EQ(self->ppid, static_cast<std::uint32_t>(::getppid()));
  EXPECT_EQ(procfs::read_stat(0x7FFFFFFF).error(), ENOENT);
  EXPECT_EQ(procfs::image_name(static_cast<std::uint64_t>(::getpid())), "core_tests");
}

// The runnable count is the fourth field's first number; anything else in its place is no count.
TEST(Procfs, RunnableTasksOfLoadavg) {
  const struct {
    const char* text;
    std::optional<std::uint32_t> runnable;
  } cases[] = {
      {"0.52 0.58 0.59 3/412 12345\n", 3u},
      {"17.95 16.02 12.40 19/1033 998877\n", 19u},
      {"0.00 0.00 0.00 0/97 1", 0u},
      {"0.52 0.58 0.59 412 12345\n", std::nullopt},
      {"0.52 0.58 x/412 12345\n", std::nullopt},
      {"0.52 0.58", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(procfs::parse_runnable_tasks(c.text), c.runnable) << c.text;
  // This machine's: at least the thread reading it runs.
  const auto now = procfs::runnable_tasks();
  ASSERT_TRUE(now);
  EXPECT_GE(*now, 1u);
}

TEST(Procfs, WineArgumentZeroNamesTheWindowsProgram) {
  using namespace std::string_literals;
  struct Case {
    std::string cmdline;
    std::optional<std::string> argv0;
  };
  const Case cases[] = {
      {"C:\\Games\\r5varo.exe\0-novid\0"s, "C:\\Games\\r5varo.exe"},
      {"Z:\\home\\p\\x\0"s, "Z:\\home\\p\\x"},
      {"R5VARO.EXE\0"s, "R5VARO.EXE"},
      {"/usr/bin/sleep\0100\0"s, std::nullopt},
      {"\0C:\\a.exe"s, std::nullopt},
      {""s, std::nullopt},
      {".exe"s, std::nullopt},
      {"C:"s, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(procfs::parse_wine_argv0(c.cmdline), c.argv0) << c.cmdline;
  EXPECT_EQ(procfs::path_basename("C:\\x\\r5varo.exe"), "r5varo.exe");
  EXPECT_EQ(procfs::path_basename("/usr/bin/a.exe"), "a.exe");
  EXPECT_EQ(procfs::path_basename("plain"), "plain");
  EXPECT_EQ(procfs::wine_unix_path("Z:\\home\\a b\\g.exe"), "/home/a b/g.exe");
  EXPECT_EQ(procfs::wine_unix_path("C:\\g.exe"), std::nullopt);
  EXPECT_EQ(procfs::wine_argv0(static_cast<std::uint64_t>(::getpid())), std::nullopt);
}

TEST(ProcReaders, ThreadsAndTheirRunTimes) {
  const auto self = static_cast<std::uint64_t>(::getpid());
  std::atomic<bool> done{false};
  std::thread t([&] {
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  const auto tids = procfs::thread_ids(self);
  // Thread ids wrap at the kernel's pid limit on a busy machine: the main thread's need not be the
  // smallest.
  const auto other = std::find_if(tids.begin(), tids.end(), [&](std::uint64_t tid) { return tid != self; });
  const auto group = other == tids.end() ? std::nullopt : procfs::thread_group(*other);
  done = true;
  t.join();
  ASSERT_GE(tids.size(), 2u);
  EXPECT_TRUE(std::is_sorted(tids.begin(), tids.end()));
  EXPECT_NE(std::find(tids.begin(), tids.end(), self), tids.end());
  EXPECT_EQ(group, self);
  EXPECT_FALSE(procfs::thread_group(0x3FFFFFFF));
  EXPECT_EQ(procfs::parse_schedstat_runtime("265681 6999474 2\n"), 265681u);
  EXPECT_FALSE(procfs::parse_schedstat_runtime("x 1 2"));
  EXPECT_FALSE(procfs::parse_schedstat_runtime(""));
  EXPECT_TRUE(procfs::comm(self));
  EXPECT_TRUE(procfs::exe_path(self));
  EXPECT_EQ(procfs::exe_path(0x3FFFFFFF).error(), ENOENT);
}
