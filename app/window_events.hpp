#pragma once
// Window events of every window, the main window's "engaged" state and its watcher.
#include <atomic>
#include <string>

#include "core/commands.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "app/window_state.hpp"
#include "platform/shell.hpp"

namespace varo::app {

// Shows, unminimises and focuses "main"; each failure is ignored and the next step still runs.
void show_main_window(commands::AppHandle& app);

// The application-wide window-event handler (event-loop thread).
void on_window_event(commands::AppHandle& app, const std::string& label, shell::WindowEvent& event);

namespace window_state {

// The engaged state the watcher saw last; true at start.
extern std::atomic<bool> LAST_MAIN_ENGAGED;

// One check of the watcher: emits "app-window-visibility" when the state changed.
void check_visibility_once(commands::AppHandle& app);
// Checks once a second until the process ends.
runtime::Task<void> visibility_watcher(commands::AppHandle* app);

}  // namespace window_state

}  // namespace varo::app
