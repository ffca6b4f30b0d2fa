#pragma once
// What the application core's start-up and quit use of the performance subsystems: the transaction
// lock and restore of the engine, and the automatic game mode's task and release.
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>

#include "core/command_registry.hpp"
#include "core/result.hpp"
#include "performance/auto_mode.hpp"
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
// The tray's quit path: every lowered process tried once more, held-back ones included.
inline Status restore_suppressed(commands::AppHandle& app, AutoSuppressionState& state, bool force) {
  (void)app;
  return restore_suppressed(state, force);
}
}  // namespace auto_mode
// The automatic game mode task (runs until exit).
inline void start_auto_mode_task(commands::AppHandle& app) {
  (void)app;
  varo::runtime::spawn(auto_mode_task());
}
}  // namespace varo::performance
