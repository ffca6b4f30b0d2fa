#pragma once
// The application log: one call, applog::log(level, target, message). Lines are formatted in the
// caller and handed to writer threads through bounded queues, so a caller never waits for disk.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace varo::applog {

enum class Queue { File, Debug, Stdout };

void log(std::string_view level, std::string_view target, std::string_view message);
std::string short_target(std::string_view module_path);

// A failure that would come back at every call (a cache file that cannot be written) is logged
// the first time: the same line at every fetch would only bury the rest of the log.
class Once {
 public:
  void log(std::string_view level, std::string_view target, std::string_view message) {
    if (!said_.exchange(true, std::memory_order_relaxed)) applog::log(level, target, message);
  }

 private:
  std::atomic<bool> said_{false};
};

// Synchronous line of target "app" straight into the main (or debug) file; used at exit and by
// the fatal-error hook. Never waits unboundedly on a busy writer.
void write_line_now(std::string_view level, std::string_view message);

// Waits (at most about twice the timeout) until the writer handled everything queued before.
void flush_writer(Queue queue, std::chrono::milliseconds timeout);
bool writer_exists(Queue queue);

// The logs folder as the environment names it now.
std::optional<std::filesystem::path> logs_dir();
// The folder the file writers use: taken from the environment once, at the first use (the start of
// the program; a test main sets its private folders before), so a later change of the environment
// never moves the log or spills it into the user's real folders.
std::optional<std::filesystem::path> writer_logs_dir();
// Before the first line: the main log's file name for this process. Tools keep a log of their own,
// so their runs never read as a session of the app.
void set_main_file(std::string name);

// Newest log text, at most max_bytes, starting at a line start where possible (Part of log tail).
std::string read_log_tail(std::uint64_t max_bytes);
std::vector<std::filesystem::path> list_log_files(const std::filesystem::path& folder);

// Internals exposed for tests and benchmarks.
std::uint8_t parse_level(std::string_view name);
std::uint8_t min_level_from_env();
std::string format_line(std::string_view level, std::string_view target, std::string_view message);
void rotate_files(const std::filesystem::path& folder, const std::string& name);
std::uint64_t dropped(Queue queue);

inline constexpr std::uint64_t kRotateLimit = 2'097'151;
inline constexpr std::size_t kQueueCapacity = 1024;
inline constexpr const char* kMainFile = "varo-vodorez.log";
inline constexpr const char* kDebugFile = "varo-toolkit-debug.log";

namespace testing {
// Holds the main file writer's lock until the returned guard is destroyed (fatal-hook tests).
struct WriterLockHold {
  WriterLockHold();
  ~WriterLockHold();
  WriterLockHold(const WriterLockHold&) = delete;
  WriterLockHold& operator=(const WriterLockHold&) = delete;
};
// Pauses/resumes the file writer thread so queue-full behaviour can be observed.
void pause_file_writer(bool paused);
}  // namespace testing

}  // namespace varo::applog

// Logging helpers with the module path of the caller.
#define VARO_LOG(level, module_path, ...) \
  ::varo::applog::log(level, ::varo::applog::short_target(module_path), fmt::format(__VA_ARGS__))
