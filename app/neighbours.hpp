#pragma once
// The operations of other subsystems that start-up and quit call, gathered in one replaceable
// table so the order of start-up and quit can be checked without those subsystems.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "core/command_registry.hpp"
#include "core/result.hpp"
#include "performance/lifecycle.hpp"
#include "platform/shell.hpp"

namespace varo::app {

// What a restore of the active performance transaction gives back.
using RestoreOutcome = performance::runtime::RestoreOutcome;

struct Neighbours {
  // Start-up.
  std::function<void(std::string version)> log_upload_startup;
  std::function<void()> reap_stale;
  std::function<void(commands::AppHandle&)> recover_recordings;
  std::function<std::pair<bool, std::optional<std::string>>()> replay_autostart_settings;  // autoStart, source
  std::function<void(commands::AppHandle&)> replay_autostart;
  std::function<void(commands::AppHandle&)> replay_process_watch;
  std::function<void()> watchdog;
  std::function<void()> profile_reconcile;
  std::function<void()> color_filter_recover;
  std::function<void()> autostart_repair;
  std::function<void(commands::AppHandle&)> auto_mode_task;
  std::function<void(commands::AppHandle&)> crosshair_init;
  std::function<std::optional<bool>()> advanced_color_status;
  // Windows.
  std::function<bool(commands::AppHandle&, const std::string& label, shell::WindowEventKind kind)> player_window_event;
  std::function<void()> overlay_closed_by_user;
  // Quit.
  std::function<bool()> take_display_awake;  // exchanges the held flag with false
  std::function<Status(bool on)> set_display_awake;
  std::function<bool(std::chrono::milliseconds)> lock_transactions;  // false on time-out
  std::function<void()> unlock_transactions;
  std::function<Result<RestoreOutcome>(commands::AppHandle&, const std::string& summary)> restore_active;
  // Loads, releases (forced) and saves the suppressed background processes; the entry count.
  std::function<Result<std::size_t>(commands::AppHandle&)> release_suppressed;
  std::function<bool()> stop_share_session;
  std::function<bool()> end_parked_tunnel;
};

// The process-wide table, filled with the subsystems' entry points.
Neighbours& neighbours();

}  // namespace varo::app
