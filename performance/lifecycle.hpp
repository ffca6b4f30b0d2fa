#pragma once
// What the application core's start-up and quit use of the performance subsystems. The display-awake
// request is real; the rest are placeholders until those subsystems land: nothing to restore, no
// suppressed processes.
#include <atomic>
#include <cstdio>
#include <cstddef>
#include <mutex>
#include <string>

#include "core/commands.hpp"
#include "core/result.hpp"
#include "performance/elevated/helper.hpp"
#include "performance/power_adapters.hpp"

namespace varo::performance {
namespace runtime {
// The process-wide performance transaction lock.
inline std::timed_mutex& transactions_lock() {
  static std::timed_mutex m;
  return m;
}
struct RestoreOutcome {
  std::size_t restored = 0;
  std::string summary;
};
inline Result<RestoreOutcome> restore_active(commands::AppHandle& app, const std::string& summary) {
  (void)app, (void)summary;
  return fail("没有可恢复的性能事务");
}
}  // namespace runtime
namespace auto_mode {
struct SuppressionState {
  std::size_t entries = 0;
};
inline Result<SuppressionState> load_suppression_state() { return SuppressionState{}; }
inline Status restore_suppressed(commands::AppHandle& app, SuppressionState& state, bool force) {
  (void)app, (void)state, (void)force;
  return {};
}
inline Status save_suppression_state(const SuppressionState& state) {
  (void)state;
  return {};
}
}  // namespace auto_mode
// The automatic game mode task (runs until exit).
inline void start_auto_mode_task(commands::AppHandle& app) { (void)app; }
}  // namespace varo::performance
