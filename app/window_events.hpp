#pragma once
// Window events of every window, the main window's "engaged" state and its watcher.
#include <atomic>
#include <string>
#include <string_view>

#include "app/window_state.hpp"
#include "core/command_registry.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "platform/shell.hpp"

namespace varo::app {

// Shows, unminimises and focuses "main"; each failure is ignored and the next step still runs.
void show_main_window(commands::AppHandle& app);

// Said once (log and "app-close-minimized") when closing the main window minimised it because the
// desktop shows no tray.
inline constexpr std::string_view kClosedToTaskBar =
    "桌面上没有系统托盘（没有 StatusNotifier 托盘宿主），关闭窗口改为最小化到任务栏，程序仍在后台运行；"
    "要退出请在启动它的终端按 Ctrl+C，或结束 varo-vodorez 进程。";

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
