#pragma once
// A private X desktop for the share's end-to-end tests: Xvfb on a display number it picks itself,
// the openbox window manager, a session bus of its own, and moving test windows (ffplay's test
// pattern).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/process.hpp"
#include "core/result.hpp"

namespace varo::media::e2e {

struct XDesktop {
  std::string display;  // ":N"
  process::Child xvfb, openbox, bus;
  // Starts Xvfb, openbox and a session bus; DISPLAY and DBUS_SESSION_BUS_ADDRESS are set for this
  // process. Without the bus, programs on the display (ffplay through SDL) would autolaunch one
  // that outlives the test.
  Status start(int width = 1280, int height = 720);
  void stop();
};

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit);
// A shown window whose title is exactly `title`.
std::optional<std::uint32_t> find_window(const std::string& title);
// ffplay's moving test pattern in a window of that title, size and place.
// How long a test window may take to show: ffplay starting on a busy machine has taken over 15 s.
inline constexpr std::chrono::seconds kWindowShows{60};
process::Child start_test_window(const std::string& title, int x, int y, int width = 320, int height = 240);
// Minimises the window and waits until it reads as minimised to the program. `xdotool --sync`
// waits only for the unmap; the window manager marks the window iconic as it handles the request,
// which on a busy machine can come later. An error names what did not happen.
Status minimise_window(std::uint32_t window, std::chrono::milliseconds limit = kWindowShows);

}  // namespace varo::media::e2e
