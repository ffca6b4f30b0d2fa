// One X11 desktop asked from several threads at once, as the crosshair's foreground watcher, its
// commands on the blocking pool and the command thread ask it: on a private Xvfb with openbox and
// an xclock whose title comes in COMPOUND_TEXT, so the Xlib text conversion is in the mix too.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>

#include "core/process.hpp"
#include "core/testing/openbox.hpp"
#include "core/testing/xvfb.hpp"
#include "crosshair/desktop.hpp"
#include "crosshair/per_game.hpp"

namespace varo::crosshair {
namespace {

using namespace std::chrono_literals;

// The X server outlives the test's own objects up to the program's end: the Xlib connection for
// text conversion is closed by a static destructor, and closing it on a server already gone would
// end the program as a failure. Made before that connection, this holder ends after it.
struct ServerHolder {
  process::Child server;
  ~ServerHolder() { server.kill(); }
};
ServerHolder& server_holder() {
  static ServerHolder h;
  return h;
}

class DesktopOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto x = varo::testing::start_private_xvfb(server_holder().server, "800x600x24");
    ASSERT_TRUE(x) << x.error();
  }
  void TearDown() override {
    for (auto* child : {&wm_, &clock_}) child->kill();
  }
  static process::Child start(const std::string& program, std::vector<std::string> args) {
    process::Spec s{.program = program, .args = std::move(args)};
    s.pipe_stdin = s.pipe_stdout = s.pipe_stderr = false;
    auto c = process::spawn(s);
    EXPECT_TRUE(c) << program;
    return c ? std::move(*c) : process::Child{};
  }

  process::Child wm_, clock_;
};

TEST_F(DesktopOnX, OneDesktopAskedFromThreeThreadsAtOnceAnswersAsAlone) {
  // The desktop is opened and asked before the window manager runs (as when the program starts
  // with the session): the windows it manages later are seen all the same.
  const std::string title = "时钟 Uhr";
  clock_ = start("env", {"LC_ALL=C.UTF-8", "xclock", "-title", title});
  auto desktop = open_x11_desktop();
  ASSERT_TRUE(desktop);
  std::uint32_t clock = 0;
  // Shown, not only named: a window that asks to be shown while openbox starts stays unmapped.
  for (int i = 0; i < 600 && clock == 0; ++i) {
    const auto found = desktop->windows_titled(title);
    if (!found.empty() && desktop->window_facts(found[0]).viewable) clock = found[0];
    else std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(clock, 0u) << "xclock's window did not show";
  (void)desktop->top_level_windows();
  (void)desktop->window_facts(clock);
  const auto wm = varo::testing::start_openbox(wm_);
  ASSERT_TRUE(wm) << wm.error();
  auto managed = [&] {
    const auto tops = desktop->top_level_windows();
    return std::find(tops.begin(), tops.end(), clock) != tops.end();
  };
  for (int i = 0; i < 600 && !managed(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(managed()) << "openbox did not list xclock's window";
  const auto pid = desktop->window_pid(clock);
  ASSERT_TRUE(pid);

  constexpr int kRounds = 150;
  // Wrong answers by question, so a failure names the one that went wrong.
  std::array<std::atomic<int>, 7> wrong{};
  auto count = [&](std::size_t question, bool bad) {
    if (bad) wrong[question].fetch_add(1);
  };
  std::thread watcher([&] {
    for (int i = 0; i < kRounds; ++i) {
      (void)desktop->foreground_window();
      count(0, desktop->window_title(clock) != title);
      count(1, desktop->window_pid(clock) != pid);
      count(2, !desktop->window_facts(clock).exists);
    }
  });
  std::thread pool([&] {
    for (int i = 0; i < kRounds / 5; ++i) {
      (void)list_processes(desktop.get());
      count(3, !managed());
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    count(4, !desktop->primary_monitor());
    count(5, desktop->windows_titled(title) != std::vector<std::uint32_t>{clock});
    count(6, !desktop->overlay_style(clock));
  }
  watcher.join();
  pool.join();
  for (std::size_t q = 0; q < wrong.size(); ++q) EXPECT_EQ(wrong[q].load(), 0) << "question " << q;
}

}  // namespace
}  // namespace varo::crosshair
