#pragma once
// The tray icon's handlers and the quit sequence.
#include <chrono>
#include <string>

#include "core/command_registry.hpp"
#include "platform/shell.hpp"

namespace varo::app {

// How long quit waits for the performance transaction lock before it goes on without it.
inline constexpr std::chrono::milliseconds kQuitLockWait{5000};

void on_tray_icon_event(commands::AppHandle& app, const shell::TrayIconEvent& event);
void on_tray_menu_event(commands::AppHandle& app, const std::string& item_id);

// Gives back what the program changed in the system, ends share children, then asks the shell to
// exit with code 0. Every step runs even when an earlier one failed.
void run_quit_sequence(commands::AppHandle& app);

}  // namespace varo::app
