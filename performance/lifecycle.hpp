#pragma once
// What the application core's start-up and quit use of the performance subsystems: the transaction
// lock and restore are the engine's; the automatic game mode's parts are placeholders until it lands.
#include <atomic>
#include <cstdio>
#include <cstddef>
#include <mutex>
#include <string>

#include "core/commands.hpp"
#include "core/result.hpp"
#include "performance/elevated/helper.hpp"
#include "performance/engine.hpp"
#include "performance/power_adapters.hpp"

namespace varo::performance {
namespace runtime {
struct RestoreOutcome {
  std::size_t restored = 0;
  std::string summary;
};
// The tray's quit path: the open transaction written back (the caller holds the lock).
inline Result<RestoreOutcome> restore_active(commands::AppHandle& app, const std::string& summary) {
  (void)app;
  auto outcome = VARO_TRY(restore_active(summary));
  return RestoreOutcome{static_cast<std::size_t>(outcome.applied_count), outcome.message};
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
