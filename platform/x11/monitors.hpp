#pragma once
// The screen's monitors (RandR 1.5), the output paths that show each one, and the active modes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/x11/connection.hpp"

namespace varo::platform::x11 {

struct Monitor {
  std::uint64_t id = 0;  // the monitor's name atom: stable while the server runs
  std::string name;      // the output's name ("DP-1"); "screen" for the whole screen
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool primary = false;
};

// RandR monitors in the server's order. A server without RandR 1.5 monitors shows one: the whole
// screen, named "screen". Without names, a server round trip per monitor is saved.
Result<std::vector<Monitor>> list_monitors(Connection& c, bool with_names = true);
// One monitor's geometry by its id (its name left empty); none when it is gone.
std::optional<Monitor> find_monitor(Connection& c, std::uint64_t id);

// One active output (a RandR output driven by a CRTC) that shows a monitor.
struct OutputPath {
  bool connected = true;
  bool stretched = false;                             // a scaling transform is applied
  std::uint32_t source_width = 0, source_height = 0;  // the desktop area the CRTC shows
  std::uint32_t active_width = 0, active_height = 0;  // the panel's mode
  std::int32_t rotation = 0;                          // degrees: 0, 90, 180, 270
  long refresh_hz = 0;                                // 0 when the mode does not say
};
std::vector<OutputPath> output_paths(Connection& c, std::uint64_t monitor);

// The mode of every CRTC that drives one, in CRTC order.
struct ActiveMode {
  std::uint32_t width = 0, height = 0;
  long refresh_hz = 0;
};
std::vector<ActiveMode> active_modes(Connection& c);

}  // namespace varo::platform::x11
