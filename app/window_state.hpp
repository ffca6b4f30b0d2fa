#pragma once
// Whether the main window is in front of the user (visible and not minimised).
#include "core/command_registry.hpp"

namespace varo::app {

namespace window_state {
// True without a window shell or a main window, and for a failed query.
bool main_window_engaged(commands::AppHandle& app);
}  // namespace window_state

// The command "app_window_engaged".
void register_window_commands(commands::CommandRegistry& registry);

}  // namespace varo::app
