#pragma once
// Top-level windows: the window manager's client list, each window's owner process, title,
// state, place on the screen and icon.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/x11/connection.hpp"

namespace varo::platform::x11 {

enum class WindowState { Gone, Unmapped, Viewable };

// Whether the window still exists and whether it is shown (an iconified window is unmapped).
WindowState window_state(Connection& c, std::uint32_t window);
inline bool window_exists(Connection& c, std::uint32_t window) {
  return window != 0 && window_state(c, window) != WindowState::Gone;
}
// Size of a window (its border excluded); none when it is gone.
std::optional<std::pair<int, int>> window_size(Connection& c, std::uint32_t window);
// Position of a window's top-left corner in root coordinates; none when it is gone.
std::optional<std::pair<int, int>> window_origin(Connection& c, std::uint32_t window);

// Managed client windows, topmost first; none when the window tree cannot be read.
std::optional<std::vector<std::uint32_t>> client_windows_top_first(Connection& c);
// The process that owns the window (X-Resource, else _NET_WM_PID).
std::optional<std::uint32_t> window_owner_pid(Connection& c, std::uint32_t window);
// The UTF-8 title (_NET_WM_NAME, else the Latin-1 WM_NAME); empty when absent or not valid text.
std::string window_title(Connection& c, std::uint32_t window);
// Shown to the user as a normal or minimised window (managed, not withdrawn).
bool window_shown(Connection& c, std::uint32_t window);
bool window_minimised(Connection& c, std::uint32_t window);
// A transient window (a dialog) belongs to another window.
bool window_owned(Connection& c, std::uint32_t window);
// Docks, menus, tooltips, toolbars and windows kept out of the task bar.
bool window_is_tool_like(Connection& c, std::uint32_t window);
// The child of the root that holds the window (its frame under a window manager); 0 when gone.
std::uint32_t top_level_of(Connection& c, std::uint32_t window);
// The area of the window's top-level (frame included) on the screen.
std::optional<Rect> window_rect_on_root(Connection& c, std::uint32_t window);
// The monitor a window fills entirely (a full-screen window), if any.
std::optional<std::uint64_t> monitor_filled_by(Connection& c, std::uint32_t window);

// The largest of the window's icons (_NET_WM_ICON, at most 1024 x 1024), B, G, R, A bytes per pixel.
struct Icon {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> bgra;
};
std::optional<Icon> window_icon(Connection& c, std::uint32_t window);

// Top-level windows (children of the root, and their client windows under a window manager) whose
// title contains `title_part`; each with its title.
std::vector<std::pair<std::uint32_t, std::string>> find_windows(Connection& c, const std::string& title_part);

}  // namespace varo::platform::x11
