#pragma once
#include "core/command_registry.hpp"
#include "platform/shell.hpp"

namespace varo::app {

inline constexpr const char* kSessionEndLine = "本次会话结束（正常退出）";

// Exit requested: the main window's size is saved. Exit: the session-end line is written and the
// log writers are flushed (bounded waits).
void on_run_event(commands::AppHandle& app, const shell::RunEvent& event);

}  // namespace varo::app
