#pragma once
// The one shutdown signal of the process, and the fatal-error hook.
#include <atomic>
#include <exception>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace varo {

// Process-wide, false at start, set once to true by the exit request, the exit or the tray's quit.
// Background loops read it without a lock to wind down.
extern std::atomic<bool> APP_EXITING;
inline bool app_exiting() { return APP_EXITING.load(std::memory_order_acquire); }
inline void set_app_exiting() { APP_EXITING.store(true, std::memory_order_release); }

// A fatal internal error. Thrown by VARO_PANIC; when it escapes a named thread or the main
// thread, the fatal hook logs it (with the raising location) and the thread ends (main: exit 101).
struct Panic {
  std::string message;
  std::source_location where;
};

[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

namespace fatal {
// Installs the process-wide hook (std::terminate handler) that logs "任务 panic：…" synchronously
// before the previous handler runs. Idempotent.
void install_hook();
// Logs one fatal error as the hook does; payload null means a payload that is not text.
void report(const std::string* payload, std::string_view file, unsigned line);
// Logs an exception that ended a unit of work (a task, a command) the way the hook logs, without
// ending anything.
void report_exception(std::exception_ptr e);
// Builds the line the hook writes (exposed for tests).
std::string format_line(const std::string* payload, std::string_view file, unsigned line, std::string_view thread_name);
// Runs `body`; an escaping Panic or exception is reported as a fatal error of the current thread.
// Returns false when the body ended that way.
bool run_guarded(const std::function<void()>& body);
inline constexpr int kExitCode = 101;
}  // namespace fatal

}  // namespace varo
