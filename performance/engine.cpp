#include "performance/engine.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <stdexcept>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/atomic_file.hpp"
#include "core/ignore.hpp"
#include "core/text.hpp"
#include "performance/auto_mode_files.hpp"
#include "performance/process_tuning.hpp"
#include "platform/process_control.hpp"

namespace varo::performance {

namespace {

std::atomic<bool> g_lock_broken{false};
std::mutex g_clock_mu;
std::function<std::uint64_t()> g_clock;

std::uint64_t now_ms() {
  std::lock_guard lk(g_clock_mu);
  if (g_clock) return g_clock();
  return static_cast<std::uint64_t>(atomic_file::now_unix_ms());
}

bool game_process_capability(Capability c) {
  using C = Capability;
  return c == C::VaroProcessPriority || c == C::VaroCpuAffinity || c == C::VaroIoPriority || c == C::VaroPagePriority ||
         c == C::VaroPowerThrottling || c == C::VaroGpuPriority;
}

std::string errno_suffix(int err) { return err == 0 ? std::string() : fmt::format("（系统错误 {}）", err); }

// Whether this process may give `pid` the nice of the planned priority: setting the current one
// again proves ownership, raising needs CAP_SYS_NICE or a RLIMIT_NICE that allows it.
std::optional<std::string> probe_process_write_access(std::uint32_t pid, std::uint32_t planned_class) {
  namespace pc = platform::process_control;
  auto p = pc::open(pid, true);
  if (!p) return fmt::format("无法打开进程 {} 进行写访问探测{}", pid, errno_suffix(p.error()));
  auto cls = pc::priority_class(*p);
  if (!cls) return fmt::format("无法读取进程 {} 当前优先级以完成写访问探测{}", pid, errno_suffix(cls.error()));
  if (auto s = pc::set_priority_class(*p, *cls); !s)
    return fmt::format(
        "无权调整进程 {} 的优先级{}：它不属于当前用户，Linux 只允许调整自己的进程（除非具备 CAP_SYS_NICE）", pid,
        errno_suffix(s.error()));
  const auto want = pc::class_nice(planned_class);
  const auto have = pc::class_nice(*cls);
  if (want && have && *want < *have && !pc::nice_permitted(*want)) return std::string(process::raise_refused_text(pid));
  return std::nullopt;
}

struct Rollback {
  RollbackReport report;
  std::vector<AppliedChange> failed;
};

Rollback rollback_detailed(ApplyContext& ctx, const std::vector<AppliedChange>& changes) {
  Rollback out;
  out.report.attempted = changes.size();
  for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
    auto step = apply_change(ctx, it->change, it->original_value);
    if (step) step = verify_change(ctx, it->change, it->original_value);
    if (step) continue;
    applog::log("warn", "performance",
                fmt::format("回滚失败 {} target={}：{}", capability_name(it->change.capability), it->change.target,
                            step.error()));
    out.report.failed.push_back(it->change.capability);
    out.failed.push_back(*it);
  }
  return out;
}

TransactionOutcome outcome(std::string id, TransactionState state, std::uint64_t count,
                           std::vector<SkippedChange> skipped, std::string message) {
  return {std::move(id), state, count, std::move(skipped), std::move(message)};
}

// The plans previewed in this process, by id, for as long as they may be applied.
std::mutex g_previews_mu;
std::map<std::string, std::vector<PlannedChange>> g_previews;
std::map<std::string, std::uint64_t> g_preview_expiry;

std::optional<std::vector<PlannedChange>> previewed(const std::string& id) {
  std::lock_guard lk(g_previews_mu);
  auto it = g_previews.find(id);
  if (it == g_previews.end()) return std::nullopt;
  return it->second;
}

std::vector<PlannedChange> without_frame_boost(std::vector<PlannedChange> changes) {
  std::erase_if(changes, [](const PlannedChange& c) { return c.capability == Capability::FrameThreadBoost; });
  return changes;
}

}  // namespace

std::string capability_list_text(const std::vector<Capability>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += capability_name(list[i]);
  }
  return out + "]";
}

nlohmann::ordered_json outcome_json(const TransactionOutcome& o) {
  nlohmann::ordered_json j;
  j["transactionId"] = o.transaction_id;
  j["state"] = std::string(state_text(o.state));
  j["appliedCount"] = o.applied_count;
  j["skipped"] = nlohmann::ordered_json::array();
  for (const auto& s : o.skipped) {
    nlohmann::ordered_json e;
    e["capability"] = std::string(capability_id(s.capability));
    e["reason"] = s.reason;
    j["skipped"].push_back(std::move(e));
  }
  j["message"] = o.message;
  return j;
}

namespace runtime {

std::timed_mutex& transactions_lock() {
  static std::timed_mutex m;
  return m;
}
bool transactions_lock_broken() { return g_lock_broken.load(); }
void break_transactions_lock_for_test() { g_lock_broken = true; }
void mend_transactions_lock_for_test() { g_lock_broken = false; }

TransactionsGuard::TransactionsGuard() : exceptions_(std::uncaught_exceptions()) {}
TransactionsGuard::~TransactionsGuard() {
  if (std::uncaught_exceptions() > exceptions_) g_lock_broken = true;
  transactions_lock().unlock();
}

TransactionsGuard lock_transactions() {
  transactions_lock().lock();
  if (g_lock_broken) {
    transactions_lock().unlock();
    throw std::runtime_error("性能事务操作锁不可用");
  }
  return TransactionsGuard();
}

void set_clock_for_test(std::function<std::uint64_t()> clock) {
  std::lock_guard lk(g_clock_mu);
  g_clock = std::move(clock);
}

void remember_preview(const PreviewPlan& plan) {
  std::lock_guard lk(g_previews_mu);
  const auto now = now_ms();
  for (auto it = g_preview_expiry.begin(); it != g_preview_expiry.end();) {
    if (it->second < now) {
      g_previews.erase(it->first);
      it = g_preview_expiry.erase(it);
    } else {
      ++it;
    }
  }
  g_previews[plan.plan_id] = plan.changes;
  g_preview_expiry[plan.plan_id] = plan.expires_at_unix_ms;
}

bool auto_suppression_active() {
  const auto config = auto_mode::load_config();
  if (!config || !config->enabled) return false;
  const auto state = auto_mode::load_suppression_state();
  return state && !state->entries.empty();
}

std::string new_transaction_id(std::uint64_t created_ms) { return fmt::format("txn-{}-{}-0", created_ms, ::getpid()); }

std::vector<AppliedChange> restorable_applied(const TransactionSnapshot& s) {
  process::RecordedIdentity recorded{s.varo_process_id, s.varo_executable_path, s.varo_creation_time};
  std::vector<AppliedChange> out;
  for (const auto& a : s.applied)
    if (process::change_restorable(a.change.capability, a.change.target, recorded)) out.push_back(a);
  return out;
}

RollbackReport rollback_changes(ApplyContext& ctx, const std::vector<AppliedChange>& changes) {
  return rollback_detailed(ctx, changes).report;
}

Result<std::size_t> restore_changes(ApplyContext& ctx, const std::vector<AppliedChange>& changes) {
  const auto report = rollback_changes(ctx, changes);
  if (report.failed.empty()) return report.attempted;
  return fail(fmt::format("恢复失败：已尝试 {} 项，失败 {} 项{}", report.attempted, report.failed.size(),
                          capability_list_text(report.failed)));
}

std::expected<std::vector<AppliedChange>, ExecuteFailure> execute_change(ApplyContext& ctx, TransactionSnapshot& record,
                                                                         const std::vector<PlannedChange>& changes) {
  for (std::size_t i = 0; i < changes.size(); ++i) {
    if (text::trim_unicode(changes[i].target).empty() || text::trim_unicode(changes[i].desired_value).empty())
      return std::unexpected(ExecuteFailure{"变更目标和值不能为空", {}});
    for (std::size_t j = 0; j < i; ++j)
      if (changes[j].capability == changes[i].capability && changes[j].target == changes[i].target)
        return std::unexpected(ExecuteFailure{fmt::format("变更计划包含重复目标：{}", changes[i].target), {}});
  }
  std::vector<AppliedChange> applied;
  auto failure = [&](std::string_view stage, const std::string& error, Rollback rb, std::size_t extra_attempted,
                     std::vector<Capability> first_failed, std::vector<AppliedChange> first_failed_changes) {
    first_failed.insert(first_failed.end(), rb.report.failed.begin(), rb.report.failed.end());
    first_failed_changes.insert(first_failed_changes.end(), rb.failed.begin(), rb.failed.end());
    return std::unexpected(ExecuteFailure{
        fmt::format("{}：{}；已尝试回滚 {} 项，失败 {} 项{}", stage, error, rb.report.attempted + extra_attempted,
                    first_failed.size(), capability_list_text(first_failed)),
        std::move(first_failed_changes)});
  };
  for (const auto& change : changes) {
    auto original = read_original(ctx, change);
    if (!original) return failure("读取原值失败", original.error(), rollback_detailed(ctx, applied), 0, {}, {});
    AppliedChange entry{change, *original};
    record.applied = applied;
    record.applied.push_back(entry);
    if (auto s = save_snapshot(record); !s) {
      record.applied = applied;
      return failure("保存事务检查点失败", s.error(), rollback_detailed(ctx, applied), 0, {}, {});
    }
    if (auto w = apply_change(ctx, change, change.desired_value); !w) {
      auto undo = apply_change(ctx, change, entry.original_value);
      if (undo) undo = verify_change(ctx, change, entry.original_value);
      std::vector<Capability> first;
      std::vector<AppliedChange> first_changes;
      if (!undo) first.push_back(change.capability), first_changes.push_back(entry);
      return failure("写入失败", w.error(), rollback_detailed(ctx, applied), 1, std::move(first),
                     std::move(first_changes));
    }
    applied.push_back(entry);
    if (auto v = verify_change(ctx, change, change.desired_value); !v)
      return failure("写后验证失败", v.error(), rollback_detailed(ctx, applied), 0, {}, {});
    record.applied = applied;
    if (auto s = save_snapshot(record); !s)
      return failure("保存事务检查点失败", s.error(), rollback_detailed(ctx, applied), 0, {}, {});
  }
  return applied;
}

namespace {

struct PlanIdParts {
  std::uint64_t created = 0;
};

Result<PlanIdParts> parse_plan_id(const std::string& id) {
  std::vector<std::string_view> parts;
  std::string_view rest = id;
  for (;;) {
    const auto at = rest.find('-');
    parts.push_back(rest.substr(0, at));
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  if (parts[0] != "preview") return fail("预览计划编号无效");
  if (parts.size() < 2 || parts[1] != "competitive") return fail("预览计划模式无效");
  if (parts.size() < 3) return fail("预览计划编号缺少时间");
  const auto created = parse_unsigned(parts[2], UINT64_MAX);
  if (!created) return fail("预览计划时间无效");
  if (parts.size() < 4) return fail("预览计划编号缺少 PID");
  const auto pid = parse_unsigned(parts[3], UINT32_MAX);
  if (!pid) return fail("预览计划 PID 无效");
  if (*pid == 0 || parts.size() > 4) return fail("预览计划编号无效");
  return PlanIdParts{*created};
}

bool same_identity(const GameProcessIdentity& a, const GameProcessIdentity& b) {
  return a.processId == b.processId && a.creationTime == b.creationTime && a.executablePath == b.executablePath;
}

std::optional<PlanGame> plan_game(const GameProcessIdentity& id) {
  if (!id.processId) return std::nullopt;
  return PlanGame{*id.processId, id.executablePath};
}

}  // namespace

Result<TransactionOutcome> run_transaction(const GameProcessIdentity& game, const std::vector<PlannedChange>& planned,
                                           std::uint64_t created_ms, const std::optional<std::string>& origin) {
  std::vector<PlannedChange> kept;
  std::vector<SkippedChange> skipped;
  const bool touches_game = std::any_of(planned.begin(), planned.end(),
                                        [](const PlannedChange& c) { return game_process_capability(c.capability); });
  std::optional<std::string> denied;
  if (touches_game) {
    if (!game.processId) return fail("无法确认 Varo PID");
    std::uint32_t planned_class = platform::process_control::kNormal;
    for (const auto& c : planned)
      if (c.capability == Capability::VaroProcessPriority)
        planned_class = process::priority_class_value(c.desired_value).value_or(planned_class);
    denied = probe_process_write_access(*game.processId, planned_class);
  }
  for (const auto& c : planned) {
    if (denied && game_process_capability(c.capability)) skipped.push_back({c.capability, *denied});
    else kept.push_back(c);
  }
  const bool wants_frames = std::any_of(
      kept.begin(), kept.end(), [](const PlannedChange& c) { return c.capability == Capability::FrameThreadBoost; });
  if (wants_frames && game.processId) {
    std::string name = "r5varo.exe";
    if (game.executablePath) name = text::ascii_lower(std::filesystem::path(*game.executablePath).filename().string());
    if (auto probe = process::find_writable_frame_threads(*game.processId, name); !probe) {
      std::erase_if(kept, [](const PlannedChange& c) { return c.capability == Capability::FrameThreadBoost; });
      skipped.push_back({Capability::FrameThreadBoost, probe.error()});
    }
  }
  if (kept.empty())
    return fail(fmt::format("本次计划全部为进程级优化，但 {}；未应用任何变更",
                            skipped.empty() ? std::string("进程写访问被拒") : skipped.front().reason));

  TransactionSnapshot record;
  record.transaction_id = new_transaction_id(created_ms);
  record.created_at_unix_ms = created_ms;
  record.varo_process_id = game.processId;
  record.varo_executable_path = game.executablePath;
  record.varo_creation_time = game.creationTime;
  record.origin = origin;
  VARO_TRY(save_snapshot(record));
  record.state = TransactionState::Applying;
  VARO_TRY(save_snapshot(record));
  if (!game.processId) return fail("无法确认 Varo PID");
  if (!game.executablePath) return fail("无法确认 Varo 可执行文件路径");
  if (!game.creationTime) return fail("无法确认 Varo 进程创建时间");

  ApplyContext ctx;
  ctx.trusted = process::TrustedIdentity{*game.processId, *game.executablePath, *game.creationTime};
  auto executed = execute_change(ctx, record, kept);
  if (!executed) {
    // The execution rolled back once already: only what that rollback could not undo is tried
    // again, so no setting is written back twice.
    auto again = restore_changes(ctx, executed.error().failed_rollback);
    if (again) {
      VARO_TRY(remove_snapshot());
      return fail(executed.error().message);
    }
    record.state = TransactionState::RecoveryRequired;
    ignore_failure(save_snapshot(record), "performance",
                   "the failure that needs the recovery is returned; a snapshot not saved keeps its earlier state");
    return fail(executed.error().message);
  }
  record.applied = *executed;
  record.state = TransactionState::Applied;
  if (auto s = save_snapshot(record); !s) {
    auto restored = restore_changes(ctx, restorable_applied(record));
    if (restored) {
      VARO_TRY(remove_snapshot());
      return fail(fmt::format("保存事务快照失败，已恢复系统原值：{}", s.error()));
    }
    record.state = TransactionState::RecoveryRequired;
    ignore_failure(save_snapshot(record), "performance",
                   "the failure that needs the recovery is returned; a snapshot not saved keeps its earlier state");
    return fail(fmt::format("保存事务快照失败且自动恢复失败：{}；请立即使用恢复功能", s.error()));
  }
  return outcome(record.transaction_id, TransactionState::Applied, executed->size(), std::move(skipped),
                 "安全优化已应用，可随时恢复");
}

Result<TransactionOutcome> apply_plan(const std::string& plan_id, bool confirmed,
                                      const std::optional<std::vector<Capability>>& selected,
                                      const std::optional<std::vector<std::uint32_t>>& background_pids,
                                      const std::optional<std::string>& origin) {
  if (!confirmed) return fail("必须明确确认后才能应用性能优化");
  const auto load = VARO_TRY(load_active_snapshot());
  if (const auto* newer = std::get_if<SnapshotNewer>(&load))
    return fail(fmt::format("存在由更新版本工具箱创建的事务 {}，请先升级工具箱再使用性能优化，以免丢失其恢复记录",
                            newer->snapshot.transaction_id));
  // The settings a damaged snapshot described may still be tuned: reading "originals" now could
  // record tuned values as the ones to restore. One refusal makes the user look first, also when
  // the automatic mode's check or a restore met the damage and moved the file before this apply.
  const auto unreported = take_unreported_corrupt_snapshot();
  const auto* corrupt = std::get_if<SnapshotCorrupt>(&load);
  if (corrupt || unreported)
    return fail(fmt::format("上次的事务快照已损坏，已移至 {}；系统原值可能已无法自动恢复，请先核对系统设置，再重新应用",
                            (corrupt ? corrupt->path : *unreported).string()));
  if (const auto* current = std::get_if<SnapshotCurrent>(&load)) {
    if (current->snapshot.state != TransactionState::Prepared || !current->snapshot.applied.empty())
      return fail("存在尚未恢复的性能事务，请先恢复");
    VARO_TRY(remove_snapshot());
  }
  const std::uint64_t now = now_ms();
  const auto identity_a = auto_mode::find_varo_process();
  const auto parts = VARO_TRY(parse_plan_id(plan_id));
  if (selected || background_pids) return fail("竞技模式不接受自定义能力或后台进程列表");
  auto plan = VARO_TRY(build_plan(plan_game(identity_a), parts.created, std::nullopt, std::nullopt));
  if (plan.plan_id != plan_id) return fail("预览计划与当前 Varo 进程不匹配，请重新预览");
  if (now > plan.expires_at_unix_ms) return fail("预览计划已过期，请重新预览");
  // The rebuild must also plan what the user was shown: a value changed since the preview makes
  // a different plan under the same id. The frame-thread boost is planned from a 200 ms sample of
  // the game's threads, which a loading screen or a busy machine tips either way between the two;
  // the transaction samples again and skips the boost with its reason. So whether the boost is
  // tried is the preview's, and only the rest must match.
  auto changes = std::move(plan.changes);
  if (auto shown = previewed(plan_id)) {
    if (without_frame_boost(*shown) != without_frame_boost(changes))
      return fail("预览计划与当前 Varo 进程不匹配，请重新预览");
    changes = std::move(*shown);
  }
  const bool throttles_background = std::any_of(changes.begin(), changes.end(), [](const PlannedChange& c) {
    return c.capability == Capability::BackgroundThrottle;
  });
  if (throttles_background && auto_suppression_active())
    return fail("自动游戏模式正在压制后台程序，请先在性能页关闭该开关再手动应用后台压制");
  const auto identity_b = auto_mode::find_varo_process();
  if (!same_identity(identity_a, identity_b)) return fail("Varo 进程身份在预览确认期间发生变化，请重新预览");
  return run_transaction(identity_a, changes, now, origin);
}

Result<TransactionOutcome> restore_active(const std::string& success_text) {
  const auto load = VARO_TRY(load_active_snapshot());
  const auto* current = std::get_if<SnapshotCurrent>(&load);
  if (!current) return fail("没有可恢复的性能事务");
  TransactionSnapshot record = current->snapshot;
  if (record.state == TransactionState::Prepared && record.applied.empty()) {
    VARO_TRY(remove_snapshot());
    return outcome(record.transaction_id, TransactionState::Prepared, 0, {}, "已清理未执行的空事务");
  }
  record.state = TransactionState::Restoring;
  VARO_TRY(save_snapshot(record));
  ApplyContext ctx;
  if (record.varo_process_id && record.varo_executable_path && record.varo_creation_time)
    ctx.trusted =
        process::TrustedIdentity{*record.varo_process_id, *record.varo_executable_path, *record.varo_creation_time};
  auto restored = restore_changes(ctx, restorable_applied(record));
  if (!restored) {
    record.state = TransactionState::RecoveryRequired;
    VARO_TRY(save_snapshot(record));
    return fail(restored.error());
  }
  VARO_TRY(remove_snapshot());
  return outcome(record.transaction_id, TransactionState::Prepared, *restored, {}, success_text);
}

}  // namespace runtime
}  // namespace varo::performance
