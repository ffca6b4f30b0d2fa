#pragma once
// What makes a window see-through and click-through here: its visual (32-bit ARGB under a
// compositing manager), its bounding shape (the pixels it covers at all) and its input shape (the
// pixels that take the pointer; empty = every click falls through to the window below). Also the
// desktop (workspace) a window lives on, and whether a compositing manager runs.
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/x11/connection.hpp"

namespace varo::platform::x11 {

// Whether a compositing manager owns the screen's _NET_WM_CM_S<n> selection.
bool compositor_running(Connection& c);
// Whether an XEmbed system tray (the older kind of tray) runs on the display.
bool system_tray_running(Connection& c);

// The window's depth (32 for an ARGB visual); none when it is gone.
std::optional<std::uint8_t> window_depth(Connection& c, std::uint32_t window);
// The window's input shape holds no rectangle (clicks pass through); false when it is gone.
bool input_shape_empty(Connection& c, std::uint32_t window);
// The window's bounding shape differs from its plain rectangle.
bool bounding_shaped(Connection& c, std::uint32_t window);
// The window has a bounding shape of its own that covers at least one pixel.
bool bounding_shape_painted(Connection& c, std::uint32_t window);
// Empties the input shape (on) or gives the window back its whole rectangle (off), through XFixes.
bool set_input_passthrough(Connection& c, std::uint32_t window, bool on);
// Cuts the bounding shape to these rectangles (window coordinates); none: the window covers no pixel.
bool set_bounding_rectangles(Connection& c, std::uint32_t window, const std::vector<Rect>& rects);
// Cuts the bounding shape to nothing: the window covers no pixel until it is given a shape again.
bool clear_bounding_shape(Connection& c, std::uint32_t window);

// The desktop the window is on (_NET_WM_DESKTOP; 0xFFFFFFFF = all); none when it does not say.
std::optional<std::uint32_t> window_desktop(Connection& c, std::uint32_t window);
// The desktop shown (_NET_CURRENT_DESKTOP); none without a window manager that says.
std::optional<std::uint32_t> current_desktop(Connection& c);

}  // namespace varo::platform::x11
