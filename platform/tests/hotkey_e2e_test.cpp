// Hotkeys against a real X server: a private Xvfb, xdotool as the user's keyboard, and a second
// client that holds a combination already.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/process.hpp"
#include "core/testing/xvfb.hpp"
#include "platform/hotkey.hpp"

// After ours: Xlib's macros (Status, Bool) would rename our types.
#include <X11/Xlib.h>
#undef Status
#undef Bool

namespace varo::platform::hotkey {
namespace {

using namespace std::chrono_literals;

class HotkeyOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto x = varo::testing::start_private_xvfb(xvfb_, "640x480x24");
    ASSERT_TRUE(x) << x.error();
  }
  void TearDown() override { xvfb_.kill(); }

  static void key(const std::string& keys) {
    auto r = process::run({.program = "xdotool", .args = {"key", keys}}, 10s);
    ASSERT_TRUE(r && r->exit_code == 0);
  }

  // The next message of the listener, on a helper thread so a missing press fails instead of hanging.
  static std::optional<Listener::Message> next_within(Listener& l, Waker& w, std::chrono::milliseconds limit) {
    auto f = std::async(std::launch::async, [&] { return l.next(); });
    if (f.wait_for(limit) == std::future_status::ready) return f.get();
    w.wake();
    f.get();
    return std::nullopt;
  }

  process::Child xvfb_;
};

constexpr Combo kCtrlAltS{kModControl | kModAlt | kModNoRepeat, 'S'};

TEST_F(HotkeyOnX, PressesReachTheOwnerAlsoWithNumLockOnAndRepeatsAreOne) {
  auto waker = VARO_MUST(Waker::create());
  auto l = VARO_MUST(Listener::open(waker));
  ASSERT_EQ(l->register_hotkey(1, kCtrlAltS), 0u);
  // Ctrl+Alt+F-keys switch consoles in the server itself: a grab of them would be granted and never
  // fire, so they are refused as taken; the F-key case uses Shift.
  for (std::uint32_t f = 0x70; f <= 0x7B; ++f) {
    EXPECT_EQ(l->register_hotkey(3, Combo{kModControl | kModAlt, f}), kErrorTaken) << f;
    EXPECT_EQ(l->register_hotkey(3, Combo{kModControl | kModAlt | kModShift | kModNoRepeat, f}), kErrorTaken) << f;
  }
  EXPECT_FALSE(reserved_by_server(Combo{kModControl | kModAlt, 0x7C}));  // F13
  EXPECT_FALSE(reserved_by_server(Combo{kModAlt, 0x79}));
  EXPECT_FALSE(reserved_by_server(Combo{kModControl | kModShift, 0x79}));
  ASSERT_EQ(l->register_hotkey(2, Combo{kModControl | kModShift, 0x70 + 9}), 0u);  // F10

  key("ctrl+alt+s");
  auto m = next_within(*l, *waker, 5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, Listener::Message::Kind::Hotkey);
  EXPECT_EQ(m->id, 1);

  key("Num_Lock");
  key("ctrl+shift+F10");
  m = next_within(*l, *waker, 5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, 2);
  key("Num_Lock");

  // A held key: presses without releases between them count once.
  ASSERT_TRUE(process::run({.program = "xdotool", .args = {"keydown", "ctrl+alt+s"}}, 5s));
  ASSERT_TRUE(process::run({.program = "xdotool", .args = {"keydown", "s"}}, 5s));
  ASSERT_TRUE(process::run({.program = "xdotool", .args = {"keyup", "s", "keyup", "alt", "keyup", "ctrl"}}, 5s));
  m = next_within(*l, *waker, 5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, 1);
  m = next_within(*l, *waker, 500ms);
  EXPECT_TRUE(!m || m->kind == Listener::Message::Kind::Wake) << "a repeat came through as a press";

  // A wake from another thread ends the wait.
  std::thread([w = waker] {
    std::this_thread::sleep_for(100ms);
    w->wake();
  }).detach();
  m = next_within(*l, *waker, 5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, Listener::Message::Kind::Wake);
}

TEST_F(HotkeyOnX, ACombinationHeldByAnotherClientIsRefusedAsTaken) {
  auto waker = VARO_MUST(Waker::create());
  auto first = VARO_MUST(Listener::open(waker));
  ASSERT_EQ(first->register_hotkey(1, kCtrlAltS), 0u);
  auto second = VARO_MUST(Listener::open(waker));
  EXPECT_EQ(second->register_hotkey(1, kCtrlAltS), kErrorTaken);
  EXPECT_EQ(second->register_hotkey(2, Combo{kModControl | kModAlt, 'G'}), 0u);
  // Once the holder lets go the combination can be had.
  first->unregister(1);
  EXPECT_EQ(second->register_hotkey(1, kCtrlAltS), 0u);
  EXPECT_EQ(second->register_hotkey(3, Combo{kModControl, 0x05}), kErrorNoKey);
}

// Stands in for the window toolkit: it puts its own error handler in place around requests that may
// fail, on its own thread and connection, as GTK's error traps do.
std::atomic<int> g_toolkit_errors{0}, g_stray_errors{0};
int toolkit_handler(Display*, XErrorEvent*) { return g_toolkit_errors.fetch_add(1), 0; }
int base_handler(Display*, XErrorEvent*) { return g_stray_errors.fetch_add(1), 0; }

TEST_F(HotkeyOnX, GrabsOnTheirThreadLeaveTheToolkitsErrorHandlingAlone) {
  // Xlib has one error handler for the whole process. A grab checked by swapping it would take the
  // toolkit's errors, or hand its own refusal to the toolkit and read "granted".
  auto waker = VARO_MUST(Waker::create());
  auto holder = VARO_MUST(Listener::open(waker));
  ASSERT_EQ(holder->register_hotkey(1, kCtrlAltS), 0u);
  auto l = VARO_MUST(Listener::open(waker));
  Display* toolkit = XOpenDisplay(nullptr);
  ASSERT_NE(toolkit, nullptr);
  g_toolkit_errors = g_stray_errors = 0;
  XErrorHandler before = XSetErrorHandler(base_handler);
  constexpr int kRounds = 300;
  std::atomic<int> swapped_under_it{0}, toolkit_rounds{0};
  std::atomic<bool> grabs_done{false};
  // The toolkit keeps going for as long as the grabs do, and at least as many rounds.
  std::thread toolkit_thread([&] {
    while (!grabs_done.load() || toolkit_rounds.load() < kRounds) {
      toolkit_rounds.fetch_add(1);
      XErrorHandler previous = XSetErrorHandler(toolkit_handler);
      if (previous != base_handler) swapped_under_it.fetch_add(1);
      XWindowAttributes a;
      XGetWindowAttributes(toolkit, 0x1fffff, &a);  // no such window: one BadWindow
      XSetErrorHandler(previous);
    }
  });
  int taken = 0, granted = 0;
  for (int i = 0; i < kRounds; ++i) {
    taken += l->register_hotkey(1, kCtrlAltS) == kErrorTaken;
    granted += l->register_hotkey(2, Combo{kModControl | kModAlt, 'G'}) == 0;
    l->unregister(2);
  }
  grabs_done = true;
  toolkit_thread.join();
  EXPECT_EQ(taken, kRounds);
  EXPECT_EQ(granted, kRounds);
  EXPECT_EQ(g_toolkit_errors.load(), toolkit_rounds.load());
  EXPECT_EQ(g_stray_errors.load(), 0);
  EXPECT_EQ(swapped_under_it.load(), 0);
  EXPECT_EQ(XSetErrorHandler(before), base_handler);
  XCloseDisplay(toolkit);
}

TEST(HotkeyWithoutDisplay, OpeningFailsWithAText) {
  const char* old = std::getenv("DISPLAY");
  std::string saved = old ? old : "";
  ::setenv("DISPLAY", ":999", 1);
  auto waker = VARO_MUST(Waker::create());
  auto l = Listener::open(waker);
  EXPECT_FALSE(l);
  if (old) ::setenv("DISPLAY", saved.c_str(), 1);
  else ::unsetenv("DISPLAY");
}

}  // namespace
}  // namespace varo::platform::hotkey
