#pragma once
// The setup hook: everything that lives from launch to exit, started once in a fixed order when the
// event loop is ready.
#include <string>
#include <vector>

#include "app/app_handle.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace varo::app {

struct SetupInputs {
  std::vector<std::string> args;  // the process's arguments, program path included
  std::string webview_version;    // for the environment line
  std::vector<std::uint8_t> icon_png;
};

// True when both "--autostart" and "--hidden" are present as whole arguments.
bool is_hidden_autostart(const std::vector<std::string>& args);

Status setup_app(ShellApp& app, const SetupInputs& in);

// Emits "auto-stats-snapshot" (null) every 1,800 s while "main" exists.
runtime::Task<void> auto_stats_snapshot_task(commands::AppHandle* app);

}  // namespace varo::app
