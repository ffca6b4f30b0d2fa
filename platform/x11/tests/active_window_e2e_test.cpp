// The window in front, click-through shapes and the compositor check against a real X server: a
// private Xvfb, openbox as the window manager, xmessage windows, xdotool to switch between them.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <thread>

#include "core/process.hpp"
#include "core/testing/openbox.hpp"
#include "core/testing/xvfb.hpp"
#include "platform/x11/active_window.hpp"
#include "platform/x11/grab.hpp"
#include "platform/x11/monitors.hpp"
#include "platform/x11/shapes.hpp"
#include "platform/x11/windows.hpp"

namespace varo::platform::x11 {
namespace {

using namespace std::chrono_literals;

class ActiveWindowOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto x = varo::testing::start_private_xvfb(xvfb_, "800x600x24");
    ASSERT_TRUE(x) << x.error();
  }
  void TearDown() override {
    for (auto* child : {&wm_, &a_, &b_, &comp_}) child->kill();
    xvfb_.kill();
  }
  static process::Child start(const std::string& program, std::vector<std::string> args) {
    process::Spec s{.program = program, .args = std::move(args)};
    s.pipe_stdin = s.pipe_stdout = s.pipe_stderr = false;
    auto c = process::spawn(s);
    EXPECT_TRUE(c) << program;
    return c ? std::move(*c) : process::Child{};
  }
  // Polls `fn` until it holds, at most `tries` times 50 ms apart.
  template <class F>
  static bool eventually(F fn, int tries = 200) {
    for (int i = 0; i < tries; ++i) {
      if (fn()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  static std::uint32_t window_titled(Connection& c, const std::string& title) {
    std::uint32_t found = 0;
    eventually([&] {
      for (const auto& [w, name] : find_windows(c, title))
        if (name == title) found = w;
      return found != 0;
    });
    return found;
  }
  static void activate(std::uint32_t w) {
    auto r = process::run({.program = "xdotool", .args = {"windowactivate", std::to_string(w)}}, 10s);
    ASSERT_TRUE(r);
  }

  process::Child xvfb_, wm_, a_, b_, comp_;
};

TEST_F(ActiveWindowOnX, FollowsTheWindowManagersChoiceAndReadsOnlyOnChanges) {
  auto tracker = VARO_MUST(ActiveWindowTracker::open());
  EXPECT_EQ(tracker->active(), std::nullopt) << "no window manager names a window";
  const auto wm = varo::testing::start_openbox(wm_);
  ASSERT_TRUE(wm) << wm.error();
  a_ = start("xmessage", {"-title", "first-window", "first"});
  b_ = start("xmessage", {"-title", "second-window", "second"});
  auto c = VARO_MUST(Connection::open());
  const auto a = window_titled(*c, "first-window"), b = window_titled(*c, "second-window");
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  // A window the window manager has not taken in yet ignores the request: it is asked again.
  auto bring_to_front = [&](std::uint32_t w) {
    for (int i = 0; i < 15; ++i) {
      activate(w);
      if (eventually([&] { return tracker->active() == w; }, 20)) return true;
    }
    return false;
  };
  EXPECT_TRUE(bring_to_front(a));
  EXPECT_TRUE(bring_to_front(b));
  // The window manager may announce one activation in more than one change; let them settle.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(tracker->active(), b);
  const auto reads = tracker->reads();
  for (int i = 0; i < 100; ++i) EXPECT_EQ(tracker->active(), b);
  EXPECT_EQ(tracker->reads(), reads) << "nothing changed: nothing read";
}

TEST_F(ActiveWindowOnX, InputShapeAndCompositor) {
  a_ = start("xmessage", {"-title", "shape-window", "shape"});
  auto c = VARO_MUST(Connection::open());
  const auto w = window_titled(*c, "shape-window");
  ASSERT_NE(w, 0u);
  EXPECT_FALSE(input_shape_empty(*c, w));
  EXPECT_TRUE(set_input_passthrough(*c, w, true));
  EXPECT_TRUE(input_shape_empty(*c, w));
  EXPECT_TRUE(set_input_passthrough(*c, w, false));
  EXPECT_FALSE(input_shape_empty(*c, w));
  EXPECT_FALSE(bounding_shape_painted(*c, w));
  EXPECT_TRUE(set_bounding_rectangles(*c, w, {Rect{1, 1, 3, 3}}));
  EXPECT_TRUE(bounding_shape_painted(*c, w));
  EXPECT_TRUE(clear_bounding_shape(*c, w));
  EXPECT_TRUE(bounding_shaped(*c, w));
  EXPECT_FALSE(bounding_shape_painted(*c, w));
  EXPECT_EQ(window_depth(*c, w), 24);

  EXPECT_FALSE(compositor_running(*c));
  comp_ = start("xcompmgr", {});
  EXPECT_TRUE(eventually([&] { return compositor_running(*c); }));
  const auto before = c->requests_sent();
  EXPECT_EQ(c->requests_sent(), before + 1) << "the count's own no-op request";
}

// The same private server, for the pointer.
using PointerOnX = ActiveWindowOnX;

// A pointer request sent ahead answers together with the request behind it, once; one dropped
// untaken leaves the connection's later answers in order.
TEST_F(PointerOnX, RequestSentAheadAnswersWithTheNext) {
  auto c = VARO_MUST(Connection::open());
  auto move = [](int x, int y) {
    ASSERT_TRUE(process::run({.program = "xdotool", .args = {"mousemove", std::to_string(x), std::to_string(y)}}, 10s));
  };
  move(123, 45);
  CursorRequest ahead(*c);
  const auto monitors = list_monitors(*c, false);
  ASSERT_TRUE(monitors);
  ASSERT_FALSE(monitors->empty());
  const auto pointer = ahead.take(false);
  ASSERT_TRUE(pointer);
  EXPECT_EQ(pointer->x, 123);
  EXPECT_EQ(pointer->y, 45);
  EXPECT_TRUE(pointer->argb.empty());
  EXPECT_FALSE(ahead.take()) << "a request answers once";
  { CursorRequest dropped(*c); }
  move(300, 200);
  const auto monitor = find_monitor(*c, monitors->front().id);
  ASSERT_TRUE(monitor);
  EXPECT_EQ(monitor->width, 800u);
  const auto now = cursor_image(*c);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->x, 300);
  EXPECT_EQ(now->y, 200);
  EXPECT_EQ(now->argb.size(), static_cast<std::size_t>(now->width) * now->height);
  EXPECT_FALSE(c->broken());
}

}  // namespace
}  // namespace varo::platform::x11
