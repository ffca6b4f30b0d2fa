#pragma once
// What the crosshair asks of the desktop beyond the window shell: the primary monitor, the window
// in front and what it looks like, the windows of a process, the overlay's click-through style and
// whether a compositing manager blends see-through pixels. The X11 desktop answers for real; tests
// put in a desktop of their own.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace varo::crosshair {

struct DesktopMonitor {
  std::string name;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
};

// A top-level window as the foreground rules look at it.
struct WindowFacts {
  bool exists = false;
  bool viewable = false;  // mapped and shown
  bool minimised = false;
  bool zero_size = false;
  bool other_desktop = false;  // lives on a desktop other than the one shown
  bool input_empty = false;    // takes no clicks (click-through)
};

// The overlay window's click-through style, as one bitmask: the window's see-through pixels are
// in effect (an ARGB visual under a compositor, or a bounding shape cut to the painted pixels)…
inline constexpr std::uint32_t kStyleLayered = 0x80000;
// …and it takes no mouse input (an empty input shape).
inline constexpr std::uint32_t kStyleTransparent = 0x20;

class Desktop {
 public:
  virtual ~Desktop() = default;
  // The primary monitor, else the one holding the screen's origin; none when there is no monitor.
  // An error when the monitors cannot be listed.
  virtual Result<std::optional<DesktopMonitor>> primary_monitor() = 0;
  // The window in front; none when no window manager names one.
  virtual std::optional<std::uint32_t> foreground_window() = 0;
  // The process that owns a window; none when it cannot be told (or the window is gone).
  virtual std::optional<std::uint32_t> window_pid(std::uint32_t window) = 0;
  virtual WindowFacts window_facts(std::uint32_t window) = 0;
  // The managed top-level windows, topmost first.
  virtual std::vector<std::uint32_t> top_level_windows() = 0;
  // The lower-case file name of a process's image; none when it is gone or has none.
  virtual std::optional<std::string> image_name(std::uint32_t pid) = 0;
  // Top-level windows whose title is exactly `title`.
  virtual std::vector<std::uint32_t> windows_titled(const std::string& title) = 0;
  // The style bits the window has now; none when it is gone.
  virtual std::optional<std::uint32_t> overlay_style(std::uint32_t window) = 0;
  // Adds the missing bits of `wanted`; false when the desktop refused.
  virtual bool add_overlay_style(std::uint32_t window, std::uint32_t wanted) = 0;
  // A compositing manager blends see-through pixels with what lies below.
  virtual bool composited() = 0;
  // X requests made so far, for the overlay benchmark's count per watcher cycle.
  virtual std::uint64_t requests_sent() { return 0; }
  // A window's title; empty when it has none (or is gone).
  virtual std::string window_title(std::uint32_t window) = 0;
};

// The desktop of $DISPLAY; none when no display can be opened.
std::shared_ptr<Desktop> open_x11_desktop();

}  // namespace varo::crosshair
