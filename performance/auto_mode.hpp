#pragma once
// The automatic game mode: every 5 seconds it checks whether the game still runs, lowers busy
// background processes and puts idle ones back, applies the competitive plan once per game
// process, and gives everything back when the game exits or the mode is switched off.
//
// Lock order: the transaction lock first, then the small locks (the activity record, the exit
// restore back-off); a small lock is never held across a process change or a file write.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "performance/auto_mode_files.hpp"
#include "performance/engine.hpp"
#include "performance/process_tuning.hpp"

namespace varo::performance::auto_mode {

// Unix milliseconds of the system clock (0 before 1970); tests move it.
std::uint64_t now_unix_ms();
void set_clock_for_test(std::function<std::uint64_t()> clock);

// The pids that own a shown, titled top-level window; empty without a display.
std::set<std::uint32_t> visible_window_pids();

// Whether the pid still runs as the process created at `creation`. A process list that cannot be
// read answers yes: the entry is kept for a later pass rather than forgotten while lowered.
bool process_still_running(std::uint32_t pid, std::uint64_t creation);
bool process_still_running(std::uint32_t pid, std::uint64_t creation, SnapshotFn snapshot);

// Puts the journal's processes back (the caller holds the transaction lock) and stores the
// outcome: the journal is deleted when no entry remains. Without `force`, failed entries are
// retried after 30 s and 60 s and then left until their process ends.
Status restore_suppressed(AutoSuppressionState& state, bool force);
// Lowers busy background processes (the whitelist's names never).
Status suppress_background(const std::vector<std::string>& whitelist, AutoSuppressionState& state);
// Puts lowered processes back after two idle samples in a row.
Status release_idle(AutoSuppressionState& state);
// Applies the competitive plan once per game process (origin "auto").
Status auto_apply_plan(AutoSuppressionState& state, const GameProcessIdentity& game);
// Restores an applied transaction whose game has gone; the outcome when it restored.
Result<std::optional<TransactionOutcome>> exit_restore_check();
void reset_exit_restore_backoff();
// One pass (takes the transaction lock; throws when the lock is broken).
void tick();

// The journal's processes that run at normal class or above again although recorded as lowered.
std::vector<std::string> self_unsuppressed_names(const AutoSuppressionState& state);

nlohmann::ordered_json status_json();
// The set-config command's work after its arguments were read.
Result<AutoGameModeConfig> set_config(bool enabled, const std::vector<std::string>& whitelist);

}  // namespace varo::performance::auto_mode

namespace varo::performance {
// Runs until the application exits.
varo::runtime::Task<void> auto_mode_task();
}  // namespace varo::performance
