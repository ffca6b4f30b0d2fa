#pragma once
// The resource watchdog: a thread that writes a heartbeat of the program's own CPU share, its
// direct children's CPU share by category, its thread count and working set into the log, and
// switches to a dense, per-minute view with the busiest threads after a threshold is crossed.
// It only observes. Everything it touches (clock, process readings, switch, log) is injected so
// the decisions can be driven by tests cycle by cycle.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/watchdog_switch.hpp"

namespace varo::watchdog {

inline constexpr std::chrono::seconds kNormalPeriod{300};
inline constexpr std::chrono::seconds kDensePeriod{60};
inline constexpr std::uint64_t kDenseWindowSecs = 3600;
inline constexpr double kOwnCpuThreshold = 5.0;
inline constexpr double kChildrenCpuThreshold = 5.0;
inline constexpr std::int64_t kThreadGrowthThreshold = 20;
inline constexpr std::uint64_t kMaxIntervalMs = 420'000;
inline constexpr std::uint64_t kMaxIntervalDenseMs = 180'000;
inline constexpr std::size_t kTopThreads = 5;
inline constexpr std::size_t kMaxDescriptionChars = 32;

// CPU times are kernel plus user time in 100-nanosecond units.
struct ChildSample {
  std::string name;  // executable file name, lower-cased
  std::uint32_t pid = 0;
  std::uint64_t cpu_time = 0;
};

struct ThreadSample {
  std::uint64_t cpu_time = 0;
  std::uint32_t tid = 0;
  std::optional<std::string> description;
};

enum class Category { Webview = 0, Capture, Tunnel, Encoder, Other };
inline constexpr std::size_t kCategoryCount = 5;
Category categorize(std::string_view lower_name);

// What one cycle reads about the running program.
class ProcessReader {
 public:
  virtual ~ProcessReader() = default;
  virtual std::optional<std::uint64_t> own_cpu_time() = 0;
  virtual std::vector<ChildSample> children() = 0;  // direct children only
  virtual std::uint64_t thread_count() = 0;         // 0 when unreadable
  virtual std::vector<ThreadSample> threads() = 0;
  virtual std::uint64_t working_set_bytes() = 0;  // 0 when unreadable
};

// Reads this process from /proc.
std::unique_ptr<ProcessReader> proc_reader();

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::seconds d) = 0;
};
std::unique_ptr<Clock> system_clock();

struct Deps {
  std::unique_ptr<Clock> clock;
  std::unique_ptr<ProcessReader> reader;
  std::function<bool()> enabled;                                          // the user's switch
  std::function<void(std::string_view level, std::string_view msg)> log;  // target "watchdog"
  std::function<std::optional<std::string>()> processors_env;             // NUMBER_OF_PROCESSORS
};

// The processor count as the environment gives it; anything unusable gives 1.
std::uint64_t parse_processor_count(const std::optional<std::string>& value);
// Share of the whole machine: ms / interval_ms * 100 / processors.
double cpu_share(std::uint64_t delta_ms, std::uint64_t interval_ms, std::uint64_t processors);
// "59s", "1m", "2h2m".
std::string format_uptime(std::uint64_t secs);
// First 32 characters, then U+2026, for longer descriptions.
std::string shorten_description(std::string_view text);
std::string start_line();

class Watchdog {
 public:
  explicit Watchdog(Deps deps);
  // Logs the start line and takes the start instant.
  void start();
  // One cycle; returns how long to sleep before the next one. The state the next cycle compares
  // against is carried over here.
  std::chrono::seconds cycle();
  // start(), then cycles forever.
  [[noreturn]] void run_forever();

  // Inspection for tests.
  bool dense() const { return dense_; }
  std::uint64_t dense_window_end() const { return dense_end_; }
  std::optional<std::uint64_t> thread_baseline() const { return baseline_; }
  const std::map<std::uint32_t, std::uint64_t>& child_times() const { return child_prev_; }
  const std::map<std::uint32_t, std::uint64_t>& thread_times() const { return thread_prev_; }

 private:
  struct ChildShares {
    std::array<double, kCategoryCount> share{};
    std::array<std::uint64_t, kCategoryCount> count{};
    double total = 0.0;
  };
  struct Decision {
    std::string_view level = "info";
    std::optional<std::string_view> bracket;
    std::chrono::seconds sleep = kNormalPeriod;
    bool dense_after = false;
  };
  // The children's shares by category since the last cycle; the per-child times follow.
  ChildShares child_shares(const std::vector<ChildSample>& children, std::uint64_t interval, std::uint64_t processors);
  // Normal or dense, and the bracket note; a dense window is opened (or extended) here.
  Decision decide(std::uint64_t elapsed, std::int64_t growth, double own_share, double children_total);
  // Every thread with its share since the last cycle; the per-thread times follow.
  std::vector<std::pair<ThreadSample, double>> thread_shares(std::uint64_t interval, std::uint64_t processors);
  std::uint64_t elapsed_secs(std::chrono::steady_clock::time_point at) const;
  std::string thread_text(std::vector<std::pair<ThreadSample, double>> ranked) const;

  Deps d_;
  std::chrono::steady_clock::time_point start_{};
  std::optional<std::chrono::steady_clock::time_point> prev_instant_;
  std::uint64_t prev_own_ = 0;
  bool prev_own_read_ = false;
  std::map<std::uint32_t, std::uint64_t> child_prev_;
  std::map<std::uint32_t, std::uint64_t> thread_prev_;
  std::optional<std::uint64_t> baseline_;
  bool dense_ = false;
  std::uint64_t dense_end_ = 0;
};

// Real clock, /proc and the app log, with the given switch.
[[noreturn]] void run_with(std::function<bool()> enabled);

// The body of the thread "watchdog". Inline so the switch is resolved where the thread is started.
[[noreturn]] inline void run() {
  run_with([] { return state(); });
}

}  // namespace varo::watchdog
