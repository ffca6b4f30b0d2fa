/*
 * Plays both the running instance and a later start inside one process. The first acquire becomes
 * Primary and registers a callback; a second acquire under the same identifier returns HandedOver,
 * and its arguments reach that callback through a unix socket. Each test points the environment at
 * a fresh temporary folder, so it meets no other instance's socket. Delivery can finish after
 * acquire returns, so results are guarded by a mutex and awaited on a condition variable.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/local_socket.hpp"
#include "app/single_instance.hpp"
#include "core/testing/temp_dir.hpp"

using namespace varo;
using namespace varo::app;
using varo::testing::ScopedEnv;
using varo::testing::TempDir;

TEST(SingleInstance, SecondStartHandsItsArgumentsOver) {
  TempDir dir;
  ScopedEnv run{"XDG_RUNTIME_DIR", dir.path().c_str()};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got_args;
  std::string got_cwd;
  auto first =
      single_instance::acquire("com.example.test", {"prog"}, "/", [&](std::vector<std::string> a, std::string c) {
        std::lock_guard lk(mu);
        got_args = std::move(a);
        got_cwd = std::move(c);
        cv.notify_all();
      });
  ASSERT_EQ(first, single_instance::Role::Primary);

  auto folder = dir.path() / "com.varotoolkit.desktop";
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: the folder and the
  // socket are open to their owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder / "com.example.test.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second =
      single_instance::acquire("com.example.test", {"prog", "--autostart", "--hidden"}, "/tmp",
                               [](std::vector<std::string>, std::string) { FAIL() << "not the running one"; });
  EXPECT_EQ(second, single_instance::Role::HandedOver);
  std::unique_lock lk(mu);
  // The predicate also covers a delivery that came before this wait began, when the notification
  // had nobody to wake.
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(3), [&] { return !got_args.empty(); }));
  EXPECT_EQ(got_args, (std::vector<std::string>{"prog", "--autostart", "--hidden"}));
  EXPECT_EQ(got_cwd, "/tmp");
}

namespace {

// Records what the running instance was handed.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> args;
  // Adds one entry per delivery and drops the working directory, so the size of args counts the
  // starts received.
  auto callback() {
    return [this](std::vector<std::string> a, std::string) {
      std::lock_guard lk(mu);
      args.push_back(std::move(a));
      cv.notify_all();
    };
  }
  // True once at least n starts have arrived, false when the limit passes first. Extra starts do
  // not fail it, so an exact count needs its own check.
  bool wait_for(std::size_t n, std::chrono::seconds limit) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return args.size() >= n; });
  }
};

// Whether the server closed the connection within `limit` (a read that returns 0 or fails).
bool closed_within(int fd, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[256];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Polls in 50 ms slices to keep the deadline in view. Bytes from the server are read and
    // dropped; only end of stream or a read error counts as closed.
    if (::poll(&p, 1, 50) > 0 && ::read(fd, buf, sizeof buf) <= 0) return true;
  }
  return false;
}

}  // namespace

// A client that trickles its message (or never ends it) is cut off after a short whole-message
// limit, and a later start is answered meanwhile rather than waiting behind it.
TEST(SingleInstance, SlowOrOversizedClientDoesNotHoldUpTheNextStart) {
  TempDir dir;
  ScopedEnv run{"XDG_RUNTIME_DIR", dir.path().c_str()};
  Received got;
  ASSERT_EQ(single_instance::acquire("com.example.slow", {"prog"}, "/", got.callback()),
            single_instance::Role::Primary);
  auto sock = dir.path() / "com.varotoolkit.desktop" / "com.example.slow.sock";

  int slow = local_socket::connect_to(sock);
  ASSERT_GE(slow, 0);
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    // Forty bytes at 200 ms apart last about 8 s, longer than the 5 s allowed below, so a server
    // that waited for this client to finish would fail the test.
    for (int i = 0; i < 40 && !stop; ++i) {
      // MSG_NOSIGNAL turns a send on a closed connection into an error that ends the loop, where
      // SIGPIPE would kill the test process.
      if (::send(slow, "[", 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  int big = local_socket::connect_to(sock);
  ASSERT_GE(big, 0);
  // 204,800 bytes in one send. MSG_DONTWAIT keeps the test from blocking once the socket buffer is
  // full, and a partial send is accepted.
  std::string huge(200 * 1024, 'x');
  (void)::send(big, huge.data(), huge.size(), MSG_NOSIGNAL | MSG_DONTWAIT);

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(single_instance::acquire("com.example.slow", {"prog", "--again"}, "/", got.callback()),
            single_instance::Role::HandedOver);
  EXPECT_TRUE(got.wait_for(1, std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(closed_within(big, std::chrono::seconds(10))) << "an oversized message is refused";
  EXPECT_TRUE(closed_within(slow, std::chrono::seconds(10))) << "a trickling client is cut off";
  // Stop and join before closing, or the thread could send on a descriptor that is already closed
  // or reused.
  stop = true;
  trickle.join();
  ::close(slow);
  ::close(big);
  std::lock_guard lk(got.mu);
  ASSERT_EQ(got.args.size(), 1u) << "neither the trickled nor the oversized message counts as a start";
  EXPECT_EQ(got.args[0], (std::vector<std::string>{"prog", "--again"}));
}

// Without XDG_RUNTIME_DIR the socket lives under the data folder; a long one makes the path too
// long for a unix socket address, and single instance must still work.
TEST(SingleInstance, WorksWhenTheSocketPathIsTooLongForAnAddress) {
  TempDir dir;
  auto data = dir.path() / std::string(60, 'd') / std::string(60, 'e');
  ScopedEnv run{"XDG_RUNTIME_DIR", nullptr};
  ScopedEnv local{"LOCALAPPDATA", data.c_str()};
  auto sock = data / "com.varotoolkit.desktop" / "run" / "com.example.long.sock";
  // The two folder names alone give 120 characters, past the 108 bytes Linux has for a unix socket
  // path.
  ASSERT_GT(sock.native().size(), 108u);
  Received got;
  ASSERT_EQ(single_instance::acquire("com.example.long", {"prog"}, "/", got.callback()),
            single_instance::Role::Primary);
  struct stat st {};
  ASSERT_EQ(::stat(sock.c_str(), &st), 0) << "the socket sits in the private folder itself";
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(single_instance::acquire("com.example.long", {"prog", "--hidden"}, "/", got.callback()),
            single_instance::Role::HandedOver);
  ASSERT_TRUE(got.wait_for(1, std::chrono::seconds(3)));
  std::lock_guard lk(got.mu);
  EXPECT_EQ(got.args[0], (std::vector<std::string>{"prog", "--hidden"}));
}
