#include "performance/auto_mode.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/ignore.hpp"
#include "core/procfs.hpp"
#include "core/shutdown.hpp"
#include "core/text.hpp"
#include "performance/background.hpp"
#include "performance/journal.hpp"
#include "performance/plan.hpp"
#include "platform/unicode.hpp"
#include "platform/x11/connection.hpp"
#include "platform/x11/windows.hpp"

namespace varo::performance::auto_mode {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kExitGraceMs = 8000;
constexpr std::uint32_t kRetryLimit = 3;
constexpr std::uint64_t kRetryBaseMs = 30000;
constexpr std::uint64_t kErrorRepeatMs = 599999;
constexpr double kIdleBelow = 1.0;
constexpr double kBusyAbove = 15.0;
// A process's CPU time advances in scheduler ticks (10 ms), so below one second a single tick
// is already more than the idle threshold: a shorter window cannot tell idle from busy. A
// process lowered in this pass was sampled a moment ago by the suppression pass; measuring it
// again at once would read as idle and release it two passes later whatever it does.
constexpr std::uint64_t kIdleWindowMinMs = 1000;
constexpr std::size_t kSkippedKept = 20;
constexpr const char* kLogTarget = "varo_vodorez_lib::performance::auto_mode";

std::mutex g_clock_mu;
std::function<std::uint64_t()> g_clock;

void stderr_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// ExitRestoreBackoff: spaces out automatic restores of a transaction that could not be restored.
struct ExitRestoreBackoff {
  std::uint32_t failures = 0;
  std::optional<std::uint64_t> lastFailureAtUnixMs;
};
std::mutex g_backoff_mu;
ExitRestoreBackoff g_backoff;

#ifdef VARO_TEST_BUILD
// Test builds can make the restore of one name fail.
std::optional<std::string> forced_restore_failure(const SuppressionEntry& e) {
  const char* name = std::getenv("VARO_TEST_AUTO_MODE_RESTORE_FAIL");
  if (name && *name && e.exeName == name) return std::string("测试钩子：恢复被拒绝");
  return std::nullopt;
}
#else
std::optional<std::string> forced_restore_failure(const SuppressionEntry&) { return std::nullopt; }
#endif

Result<bool> restore_one(const SuppressionEntry& e) {
  if (auto forced = forced_restore_failure(e)) return fail(*forced);
  return restore_entry(e);
}

bool pid_listed(std::uint32_t pid) {
  const auto snapshot = process_snapshot();
  if (!snapshot) return true;
  return std::any_of(snapshot->begin(), snapshot->end(), [&](const ProcessEntry& p) { return p.pid == pid; });
}

void keep_matching_failures(AutoSuppressionState& s) {
  std::erase_if(s.restoreFailures, [&](const RestoreFailureInfo& f) {
    return std::none_of(s.entries.begin(), s.entries.end(),
                        [&](const SuppressionEntry& e) { return e.pid == f.pid && e.creationTime == f.creationTime; });
  });
}

bool same_game(const AutoSuppressionState& s, const GameProcessIdentity& g) {
  return s.varoProcessId == g.processId && s.varoCreationTime == g.creationTime &&
         s.varoExecutablePath == g.executablePath;
}

void report_error(const std::string& text) {
  with_activity([&](SuppressionActivity& a) {
    const auto now = now_unix_ms();
    if (a.lastError == text && now - std::min(now, a.lastErrorAtUnixMs) <= kErrorRepeatMs) return;
    stderr_line(fmt::format("自动游戏模式执行失败：{}", text));
    a.lastError = text;
    a.lastErrorAtUnixMs = now;
  });
}

bool windows_folder(std::string path) {
  if (path.starts_with("\\\\?\\UNC\\")) path.erase(0, 8);
  else if (path.starts_with("\\\\?\\")) path.erase(0, 4);
  const char* root = std::getenv("SystemRoot");
  if (!root || !text::is_valid_utf8(root)) return false;
  std::string r = root;
  while (!r.empty() && (r.back() == '\\' || r.back() == '/')) r.pop_back();
  if (r.empty() || path.size() <= r.size()) return false;
  return text::iequals_ascii(path.substr(0, r.size()), r) && (path[r.size()] == '\\' || path[r.size()] == '/');
}

// Lowers one process: the entry to record, or the failure text.
Result<SuppressionEntry> lower_process(const BackgroundProcess& p, const std::string& lower_name, double percent) {
  const auto id = VARO_TRY(background_throttle::process_identity(p.pid));
  const std::string file = fs::path(id.path).filename().string();
  if (file.empty() || !text::is_valid_utf8(file)) return fail("目标进程名无效");
  if (hard_excluded(file)) return fail("目标进程属于硬编码排除名单（反作弊/系统/安全软件/启动器）");
  if (!owned_by_us(p.pid)) return fail("目标进程属于其他用户，不做调整");
  if (windows_folder(id.path)) return fail("目标进程位于 Windows 目录，属于系统组件");
  const auto handle = VARO_TRY(open_verified(p.pid, id.creation));
  const std::string original = VARO_TRY(process::read_priority_class(handle));
  const auto throttle = process::read_power_throttling(handle);
  const std::string original_throttle = throttle ? *throttle : std::string("off");
  if (original != "64" && original != "16384") {
    VARO_TRY(process::write_priority_class(handle, "16384"));
    // From here the class may have changed: whatever the read-back says, the original is
    // recorded, so that the next release puts it back.
    const auto back = process::read_priority_class(handle);
    const std::string seen = back ? *back : std::string("读取失败");
    if (seen != "16384") {
      const auto undo = process::write_priority_class(handle, original);
      const std::string rollback = undo ? std::string("已退回原值") : fmt::format("退回原值失败（{}）", undo.error());
      stderr_line(fmt::format("后台压制写后读回不一致（pid {} 期望 {}，实际 {}），{}：已记录原值 {} 等待恢复", p.pid,
                              "16384", seen, rollback, original));
    }
  }
  bool managed = false;
  if (original_throttle != "on") managed = process::write_power_throttling(handle, 1, 1).has_value();
  applog::log("debug", kLogTarget, fmt::format("自动模式压制 {}（pid {}，CPU {:.0f}%）", lower_name, p.pid, percent));
  return SuppressionEntry{p.pid, lower_name, id.creation, original, managed, original_throttle};
}

}  // namespace

std::uint64_t now_unix_ms() {
  {
    std::lock_guard lk(g_clock_mu);
    if (g_clock) return g_clock();
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

void set_clock_for_test(std::function<std::uint64_t()> clock) {
  std::lock_guard lk(g_clock_mu);
  g_clock = std::move(clock);
}

std::set<std::uint32_t> visible_window_pids() {
  std::set<std::uint32_t> out;
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return out;
  auto conn = platform::x11::Connection::open();
  if (!conn) return out;
  auto& c = **conn;
  const auto windows = platform::x11::client_windows_top_first(c);
  if (!windows) return out;
  for (auto w : *windows) {
    // A minimised window is still the user's program: it counts like a shown one.
    if (!platform::x11::window_shown(c, w)) continue;
    if (platform::x11::window_title(c, w).empty()) continue;
    if (auto pid = platform::x11::window_owner_pid(c, w); pid && *pid != 0) out.insert(*pid);
  }
  return out;
}

bool process_still_running(std::uint32_t pid, std::uint64_t creation) {
  return process_still_running(pid, creation, process_snapshot);
}

bool process_still_running(std::uint32_t pid, std::uint64_t creation, SnapshotFn take) {
  const auto snapshot = take();
  if (!snapshot) return true;
  if (std::none_of(snapshot->begin(), snapshot->end(), [&](const ProcessEntry& p) { return p.pid == pid; }))
    return false;
  const auto id = background_throttle::process_identity(pid);
  if (!id) return true;
  return id->creation == creation;
}

Status restore_suppressed(AutoSuppressionState& state, bool force) {
  const std::uint64_t now = now_unix_ms();
  std::vector<SuppressionEntry> kept;
  for (const auto& entry : state.entries) {
    std::uint32_t count = 0;
    std::optional<std::uint64_t> since;
    with_activity([&](SuppressionActivity& a) {
      if (auto it = a.restoreAttempts.find(entry.pid); it != a.restoreAttempts.end()) count = it->second;
      if (auto it = a.lastRestoreAttemptAtUnixMs.find(entry.pid); it != a.lastRestoreAttemptAtUnixMs.end())
        since = now > it->second ? now - it->second : 0;
    });
    if (!force) {
      const bool held =
          count >= kRetryLimit || (count >= 1 && since && *since < kRetryBaseMs * (std::uint64_t{1} << (count - 1)));
      if (held) {
        if (pid_listed(entry.pid)) kept.push_back(entry);
        continue;
      }
    }
    const auto r = restore_one(entry);
    if (r) continue;
    std::uint32_t attempts = 0;
    with_activity([&](SuppressionActivity& a) {
      attempts = ++a.restoreAttempts[entry.pid];
      a.lastRestoreAttemptAtUnixMs[entry.pid] = now;
    });
    if (attempts >= kRetryLimit && (force || attempts == kRetryLimit))
      stderr_line(
          fmt::format("自动游戏模式：恢复进程 {}（{}）连续失败 {} 次，已停止自动重试；条目保留，进程退出后自动出账",
                      entry.exeName, entry.pid, attempts));
    RestoreFailureInfo info{entry.pid, entry.creationTime, entry.exeName, attempts, now, r.error()};
    auto same = std::find_if(state.restoreFailures.begin(), state.restoreFailures.end(),
                             [&](const RestoreFailureInfo& f) { return f.pid == entry.pid; });
    if (same != state.restoreFailures.end()) *same = info;
    else state.restoreFailures.push_back(info);
    kept.push_back(entry);
  }
  state.entries = std::move(kept);
  keep_matching_failures(state);
  if (!state.entries.empty()) return save_suppression_state(state);
  state.varoProcessId.reset();
  state.varoCreationTime.reset();
  state.varoExecutablePath.reset();
  state.exitSeenAtUnixMs.reset();
  with_activity([](SuppressionActivity& a) {
    a.restoreAttempts.clear();
    a.lastRestoreAttemptAtUnixMs.clear();
  });
  return remove_suppression_state();
}

Status suppress_background(const std::vector<std::string>& whitelist, AutoSuppressionState& state) {
  std::set<std::uint32_t> recorded;
  for (const auto& e : state.entries) recorded.insert(e.pid);
  const auto visible = visible_window_pids();
  std::vector<SuppressionEntry> added;
  std::uint64_t exempt = 0;
  std::set<std::uint32_t> seen;
  for (const auto& p : check_suppressible()) {
    if (!in_test_scope(p.pid)) continue;
    seen.insert(p.pid);
    if (recorded.contains(p.pid)) continue;
    const std::string lower_name = unicode::lower(p.name);
    if (spared_process(p.pid, lower_name) || !owned_by_us(p.pid)) continue;
    if (std::find(whitelist.begin(), whitelist.end(), lower_name) != whitelist.end()) continue;
    if (visible.contains(p.pid)) {
      ++exempt;
      continue;
    }
    bool given_up = false;
    CpuReading reading;
    with_activity([&](SuppressionActivity& a) {
      if (auto it = a.failureCounts.find(p.pid); it != a.failureCounts.end() && it->second >= kRetryLimit) {
        given_up = true;
        return;
      }
      std::optional<CpuSample> previous;
      if (auto it = a.cpuSamples.find(p.pid); it != a.cpuSamples.end()) previous = it->second;
      reading = sample_cpu_percent(p.pid, previous);
    });
    if (given_up || reading.outcome == CpuOutcome::Unavailable) continue;
    std::uint32_t busy = 0, idle = 0;
    with_activity([&](SuppressionActivity& a) {
      store_cpu_sample(a, p.pid, *reading.sample);
      if (auto it = a.busyStreaks.find(p.pid); it != a.busyStreaks.end()) busy = it->second;
      if (auto it = a.idleStreaks.find(p.pid); it != a.idleStreaks.end()) idle = it->second;
    });
    if (reading.outcome == CpuOutcome::First) continue;
    const double pct = reading.percent;
    if (pct < kIdleBelow) {
      if (idle >= 2) continue;
      with_activity([&](SuppressionActivity& a) {
        ++a.idleStreaks[p.pid];
        a.busyStreaks.erase(p.pid);
      });
      continue;
    }
    if (pct <= kBusyAbove && busy < 3) {
      with_activity([&](SuppressionActivity& a) {
        ++a.busyStreaks[p.pid];
        a.idleStreaks.erase(p.pid);
      });
      continue;
    }
    with_activity([&](SuppressionActivity& a) {
      a.busyStreaks.erase(p.pid);
      a.idleStreaks.erase(p.pid);
    });
    auto lowered = lower_process(p, lower_name, pct);
    if (lowered) {
      added.push_back(*lowered);
      state.entries.push_back(std::move(*lowered));
      continue;
    }
    with_activity([&](SuppressionActivity& a) {
      if (++a.failureCounts[p.pid] >= kRetryLimit) {
        if (a.skippedRecent.size() >= kSkippedKept) a.skippedRecent.erase(a.skippedRecent.begin());
        a.skippedRecent.push_back({p.name, lowered.error()});
      }
    });
  }
  with_activity([&](SuppressionActivity& a) {
    auto prune = [&](auto& map) { std::erase_if(map, [&](const auto& kv) { return !seen.contains(kv.first); }); };
    prune(a.failureCounts);
    prune(a.restoreAttempts);
    prune(a.lastRestoreAttemptAtUnixMs);
    prune(a.busyStreaks);
    prune(a.idleStreaks);
    prune(a.cpuSamples);
    a.visibleWindowExempt = exempt;
  });
  if (added.empty()) return {};
  auto saved = save_suppression_state(state);
  if (saved) return {};
  // Not on record, so not lowered either: a crash now must not leave them lowered unknown.
  for (const auto& e : added) {
    auto r = restore_one(e);
    if (r) {
      std::erase_if(state.entries,
                    [&](const SuppressionEntry& x) { return x.pid == e.pid && x.creationTime == e.creationTime; });
    } else {
      stderr_line(
          fmt::format("自动游戏模式：journal 落盘失败后回滚进程 {}（{}）失败：{}", e.exeName, e.pid, r.error()));
    }
  }
  ignore_failure(save_suppression_state(state), "performance",
                 "the state is kept in memory; the next change saves it again");
  return saved;
}

Status release_idle(AutoSuppressionState& state) {
  std::vector<std::uint32_t> release;
  for (const auto& e : state.entries) {
    CpuReading reading;
    std::uint32_t next = 1;
    with_activity([&](SuppressionActivity& a) {
      std::optional<CpuSample> previous;
      if (auto it = a.cpuSamples.find(e.pid); it != a.cpuSamples.end()) previous = it->second;
      reading = sample_cpu_percent(e.pid, previous);
      if (auto it = a.idleStreaks.find(e.pid); it != a.idleStreaks.end()) next = it->second + 1;
    });
    if (reading.outcome == CpuOutcome::Unavailable) continue;
    with_activity([&](SuppressionActivity& a) {
      if (reading.outcome == CpuOutcome::Measured) {
        // Keep the older sample, so the window grows until it can be judged.
        const auto it = a.cpuSamples.find(e.pid);
        if (it != a.cpuSamples.end() && reading.sample->sampledAtUnixMs - it->second.sampledAtUnixMs < kIdleWindowMinMs)
          return;
      }
      store_cpu_sample(a, e.pid, *reading.sample);
      if (reading.outcome != CpuOutcome::Measured) return;
      const std::uint32_t streak = reading.percent < kIdleBelow ? next : 0;
      a.idleStreaks[e.pid] = streak;
      if (streak >= 2) release.push_back(e.pid);
    });
  }
  bool released = false;
  for (auto pid : release) {
    auto it = std::find_if(state.entries.begin(), state.entries.end(),
                           [&](const SuppressionEntry& e) { return e.pid == pid; });
    if (it == state.entries.end()) continue;
    const SuppressionEntry entry = *it;
    auto r = restore_one(entry);
    if (r) {
      released = true;
      std::erase_if(state.entries, [&](const SuppressionEntry& e) { return e.pid == pid; });
      std::erase_if(state.restoreFailures, [&](const RestoreFailureInfo& f) { return f.pid == pid; });
      with_activity([&](SuppressionActivity& a) {
        a.idleStreaks.erase(pid);
        a.busyStreaks.erase(pid);
        a.cpuSamples.erase(pid);
        a.restoreAttempts.erase(pid);
        a.lastRestoreAttemptAtUnixMs.erase(pid);
      });
    } else {
      applog::log("warn", kLogTarget,
                  fmt::format("空闲释放失败，继续压制 {}（pid {}）：{}", entry.exeName, pid, r.error()));
      with_activity([&](SuppressionActivity& a) { a.idleStreaks.erase(pid); });
    }
  }
  if (released) return save_suppression_state(state);
  return {};
}

Status auto_apply_plan(AutoSuppressionState& state, const GameProcessIdentity& game) {
  if (state.planAppliedVaroPid == game.processId && state.planAppliedVaroCreation == game.creationTime) return {};
  if (auto load = runtime::load_active_snapshot()) {
    if (const auto* current = std::get_if<SnapshotCurrent>(&*load); current && current->snapshot.origin == "auto")
      ignore_failure(runtime::restore_active("异常事务已恢复"), "performance",
                     "the restore logs its own outcome; a snapshot left over is restored at the next start");
  }
  state.planAppliedVaroPid = game.processId;
  state.planAppliedVaroCreation = game.creationTime;
  VARO_TRY(save_suppression_state(state));
  auto attempt = [&]() -> Result<std::uint64_t> {
    const auto found = find_varo_process();
    if (!found.processId) return fail("未检测到 Varo 进程");
    const auto plan = VARO_TRY(
        build_plan(PlanGame{*found.processId, found.executablePath}, now_unix_ms(), std::nullopt, std::nullopt));
    const auto outcome =
        VARO_TRY(runtime::apply_plan(plan.plan_id, true, std::nullopt, std::nullopt, std::string("auto")));
    return outcome.applied_count;
  };
  if (auto applied = attempt()) {
    stderr_line(fmt::format("自动优化已应用：{} 模式 {} 项，退出游戏后自动还原", "Competitive", *applied));
  } else {
    stderr_line(fmt::format("自动优化应用失败（本次会话不再重试）：{}", applied.error()));
  }
  return {};
}

void reset_exit_restore_backoff() {
  std::lock_guard lk(g_backoff_mu);
  g_backoff = {};
}

Result<std::optional<TransactionOutcome>> exit_restore_check() {
  auto guard = runtime::lock_transactions();
  const std::uint64_t now = now_unix_ms();
  const auto load = VARO_TRY(runtime::load_active_snapshot());
  const auto* current = std::get_if<SnapshotCurrent>(&load);
  if (!current) {
    reset_exit_restore_backoff();
    return std::optional<TransactionOutcome>{};
  }
  const auto& snap = current->snapshot;
  if (snap.state == TransactionState::RecoveryRequired) {
    std::lock_guard lk(g_backoff_mu);
    if (g_backoff.failures > 0 && g_backoff.lastFailureAtUnixMs) {
      const std::uint64_t since = now > *g_backoff.lastFailureAtUnixMs ? now - *g_backoff.lastFailureAtUnixMs : 0;
      const std::uint64_t wait = std::min<std::uint64_t>(std::uint64_t{g_backoff.failures} * 60000, 600000);
      if (since < wait) return std::optional<TransactionOutcome>{};
    }
  } else if (snap.state != TransactionState::Applied) {
    return std::optional<TransactionOutcome>{};
  }
  if (snap.applied.empty()) return std::optional<TransactionOutcome>{};
  const auto game = find_varo_process();
  const bool recorded = snap.varo_process_id || snap.varo_creation_time || snap.varo_executable_path;
  if (game.processId && recorded && snap.varo_process_id == game.processId &&
      snap.varo_creation_time == game.creationTime && snap.varo_executable_path == game.executablePath)
    return std::optional<TransactionOutcome>{};
  auto restored = runtime::restore_active("检测到 Varo 已退出或进程已变化，已自动恢复系统原值");
  if (restored) {
    reset_exit_restore_backoff();
    return std::optional{*restored};
  }
  {
    std::lock_guard lk(g_backoff_mu);
    if (g_backoff.failures < UINT32_MAX) ++g_backoff.failures;
    g_backoff.lastFailureAtUnixMs = now;
  }
  return fail(restored.error());
}

void tick() {
  auto guard = runtime::lock_transactions();
  auto pass = [&]() -> Status {
    const auto config = VARO_TRY(load_config());
    auto state = VARO_TRY(load_suppression_state());
    const auto game = find_varo_process();
    if (!config.enabled) {
      if (!state.entries.empty()) VARO_TRY(restore_suppressed(state, false));
      return {};
    }
    if (!game.running) {
      if (state.entries.empty() && !state.varoProcessId) return {};
      if (!state.exitSeenAtUnixMs) {
        state.exitSeenAtUnixMs = now_unix_ms();
        VARO_TRY(save_suppression_state(state));
        if (state.varoProcessId) return {};
      } else if (state.varoProcessId) {
        const auto now = now_unix_ms();
        if (now < *state.exitSeenAtUnixMs || now - *state.exitSeenAtUnixMs < kExitGraceMs) return {};
      }
      return restore_suppressed(state, false);
    }
    if (state.varoProcessId && !same_game(state, game)) {
      VARO_TRY(restore_suppressed(state, false));
      state.planAppliedVaroPid.reset();
      state.planAppliedVaroCreation.reset();
    }
    if (!same_game(state, game)) with_activity([](SuppressionActivity& a) { a.skippedRecent.clear(); });
    state.varoProcessId = game.processId;
    state.varoCreationTime = game.creationTime;
    state.varoExecutablePath = game.executablePath;
    state.exitSeenAtUnixMs.reset();
    const auto before = state.entries.size();
    std::erase_if(state.entries,
                  [](const SuppressionEntry& e) { return !process_still_running(e.pid, e.creationTime); });
    if (state.entries.size() != before) {
      keep_matching_failures(state);
      VARO_TRY(save_suppression_state(state));
    }
    VARO_TRY(suppress_background(config.whitelist, state));
    VARO_TRY(release_idle(state));
    return auto_apply_plan(state, game);
  };
  if (auto r = pass(); !r) report_error(r.error());
}

std::vector<std::string> self_unsuppressed_names(const AutoSuppressionState& state) {
  std::vector<std::string> out;
  for (const auto& e : state.entries) {
    const auto handle = process::open_for_update(e.pid);
    if (!handle) continue;
    const auto cls = process::read_priority_class(*handle);
    if (!cls) continue;
    const auto value = parse_unsigned(*cls, UINT32_MAX);
    if (value && (*value == 32 || *value == 32768 || *value == 128 || *value == 256)) out.push_back(e.exeName);
  }
  return out;
}

nlohmann::ordered_json status_json() {
  const auto config = load_config();
  const bool enabled = config && config->enabled;
  auto state = load_suppression_state();
  const AutoSuppressionState journal = state ? *state : AutoSuppressionState{};
  const bool running = find_varo_process().running;
  const bool active = enabled && running && !journal.entries.empty();
  nlohmann::ordered_json o;
  o["enabled"] = enabled;
  o["varoRunning"] = running;
  o["active"] = active;
  o["suppressedCount"] = journal.entries.size();
  o["restorePendingCount"] = enabled && running ? 0 : journal.entries.size();
  o["restoreFailures"] = nlohmann::ordered_json::array();
  for (const auto& f : journal.restoreFailures) o["restoreFailures"].push_back(restore_failure_json(f));
  with_activity([&](SuppressionActivity& a) {
    o["skippedRecent"] = nlohmann::ordered_json::array();
    for (const auto& s : a.skippedRecent) {
      nlohmann::ordered_json j;
      j["name"] = s.name;
      j["reason"] = s.reason;
      o["skippedRecent"].push_back(std::move(j));
    }
    o["selfUnsuppressed"] =
        active ? nlohmann::ordered_json(self_unsuppressed_names(journal)) : nlohmann::ordered_json::array();
    o["visibleWindowExempt"] = a.visibleWindowExempt;
  });
  return o;
}

Result<AutoGameModeConfig> set_config(bool enabled, const std::vector<std::string>& whitelist) {
  auto [kept, truncated] = normalize_whitelist(whitelist);
  if (truncated != 0) stderr_line(fmt::format("自动模式白名单已截断 {} 项（超长或超过数量上限）", truncated));
  AutoGameModeConfig config{enabled, std::move(kept)};
  if (!enabled) {
    auto guard = runtime::lock_transactions();
    auto state = VARO_TRY(load_suppression_state());
    if (!state.entries.empty()) VARO_TRY(restore_suppressed(state, false));
    if (auto load = runtime::load_active_snapshot()) {
      if (const auto* current = std::get_if<SnapshotCurrent>(&*load); current && current->snapshot.origin == "auto")
        ignore_failure(runtime::restore_active("系统原值已恢复"), "performance",
                       "the restore logs its own outcome; a snapshot left over is restored at the next start");
    }
  }
  VARO_TRY(save_config(config));
  return config;
}

}  // namespace varo::performance::auto_mode

namespace varo::performance {

varo::runtime::Task<void> auto_mode_task() {
  using namespace std::chrono_literals;
  for (;;) {
    co_await varo::runtime::sleep_for(5000ms);
    if (varo::app_exiting()) co_return;
    auto check = co_await varo::runtime::blocking("自动恢复", [] { return auto_mode::exit_restore_check(); });
    std::optional<std::string> check_error;
    if (!check) check_error = check.error();
    else if (!*check) check_error = check->error();
    if (check_error) {
      const auto line = fmt::format("性能事务自动恢复检查失败：{}", *check_error);
      applog::log("warn", "performance", line);
      std::fprintf(stderr, "%s\n", line.c_str());
    }
    auto pass = co_await varo::runtime::blocking("自动模式 tick ", [] { auto_mode::tick(); });
    if (!pass) applog::log("warn", "performance", pass.error());  // "自动模式 tick 任务失败：…"
  }
}

}  // namespace varo::performance
