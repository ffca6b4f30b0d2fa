#pragma once
// The transaction engine: a previewed plan applied as one unit that can always be undone, also
// after a crash. Callers hold the transaction lock around each call; the engine never takes it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "performance/journal.hpp"
#include "performance/plan.hpp"
#include "performance/targets.hpp"

namespace varo::performance {

struct SkippedChange {
  Capability capability{};
  std::string reason;
};

struct TransactionOutcome {
  std::string transaction_id;
  TransactionState state = TransactionState::Prepared;
  std::uint64_t applied_count = 0;
  std::vector<SkippedChange> skipped;
  std::string message;
};
nlohmann::ordered_json outcome_json(const TransactionOutcome& o);

struct RollbackReport {
  std::size_t attempted = 0;
  std::vector<Capability> failed;
};
std::string capability_list_text(const std::vector<Capability>& list);

namespace runtime {

// The process-wide lock of all transaction work. A holder that ends by an exception breaks it for
// the rest of the process: later takers fail instead of working on a journal left half-done.
class TransactionsGuard {
 public:
  TransactionsGuard();
  ~TransactionsGuard();
  TransactionsGuard(const TransactionsGuard&) = delete;
  TransactionsGuard& operator=(const TransactionsGuard&) = delete;

 private:
  int exceptions_;
};
// Throws std::runtime_error("性能事务操作锁不可用") when broken.
[[nodiscard]] TransactionsGuard lock_transactions();
std::timed_mutex& transactions_lock();
bool transactions_lock_broken();
void break_transactions_lock_for_test();
// A test that broke it on purpose mends it for the tests after it in the same process.
void mend_transactions_lock_for_test();

// The time source of the apply checks (tests move it).
void set_clock_for_test(std::function<std::uint64_t()> now_ms);

std::string new_transaction_id(std::uint64_t created_ms);
// The automatic game mode is on and holds lowered background processes (any read failure: no).
bool auto_suppression_active();
std::vector<AppliedChange> restorable_applied(const TransactionSnapshot& snapshot);
RollbackReport rollback_changes(ApplyContext& ctx, const std::vector<AppliedChange>& changes);
Result<std::size_t> restore_changes(ApplyContext& ctx, const std::vector<AppliedChange>& changes);

// Runs the changes with a checkpoint before and after each write; on failure everything written
// has been rolled back once and `failed_rollback` names what could not be.
struct ExecuteFailure {
  std::string message;
  std::vector<AppliedChange> failed_rollback;
};
std::expected<std::vector<AppliedChange>, ExecuteFailure> execute_change(ApplyContext& ctx, TransactionSnapshot& record,
                                                                         const std::vector<PlannedChange>& changes);

Result<TransactionOutcome> apply_plan(const std::string& plan_id, bool confirmed,
                                      const std::optional<std::vector<Capability>>& selected,
                                      const std::optional<std::vector<std::uint32_t>>& background_pids,
                                      const std::optional<std::string>& origin);
// Applies the given changes as a transaction for the given game (the part after the checks).
Result<TransactionOutcome> run_transaction(const GameProcessIdentity& game, const std::vector<PlannedChange>& changes,
                                           std::uint64_t created_ms, const std::optional<std::string>& origin);
Result<TransactionOutcome> restore_active(const std::string& success_text);

// Remembers the plans this process previewed, so apply can refuse a rebuild that differs from
// what the user saw.
void remember_preview(const PreviewPlan& plan);

}  // namespace runtime
}  // namespace varo::performance
