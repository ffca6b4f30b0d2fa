#pragma once
// Start-up and window entry points of the crosshair overlay (placeholders until it lands).
#include "core/commands.hpp"

namespace varo::crosshair {
inline void init(commands::AppHandle& app) { (void)app; }
// The user closed the overlay window: an enabled crosshair is turned off, saved and announced.
inline void on_overlay_closed_by_user() {}
}  // namespace varo::crosshair
