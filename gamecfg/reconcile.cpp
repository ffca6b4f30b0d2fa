#include "gamecfg/reconcile.hpp"

#include <sys/stat.h>

#include <thread>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "gamecfg/lifecycle.hpp"
#include "gamefiles/profile_file.hpp"
#include "gamefiles/save_path.hpp"

namespace varo::profile_cfg {

namespace fs = std::filesystem;

PassOutcome LockReconciler::pass() {
  using K = PassOutcome::Kind;
  auto loaded = load_lock();
  if (!loaded) return {K::Failure, fmt::format("读取锁定快照失败：{}", loaded.error())};
  if (!*loaded || (*loaded)->keys.empty()) return {};
  const ProfileLockFile& lock = **loaded;
  if (guard_failed_for_ && *guard_failed_for_ != lock) guard_failed_for_.reset();

  auto dir = varo_save_path::active_save_dir();
  if (!dir) return {K::Failure, dir.error()};
  const fs::path file = *dir / "profile" / "profile.cfg";
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {K::Failure, "profile.cfg 不存在，跳过本轮对账"};
  auto text = read_text_capped(file, "profile.cfg");
  if (!text) return {K::Failure, text.error()};
  const bool writable = !is_readonly(file);
  if (game_running()) return {};

  const KeyMap current = entries_to_map(parse_entries(*text).entries);
  bool changed = false;
  for (const auto& [k, v] : lock.keys) {
    auto it = current.find(k);
    if (it == current.end() || it->second != v) changed = true;
  }
  const bool guard_usable = !guard_failed_for_;
  if (!changed && lock.read_only_guard && writable && guard_usable) changed = true;
  if (!changed) return {};

  Enforcement e = enforce_lock_detailed(guard_usable);
  if (e.guard_failed) guard_failed_for_ = lock;
  if (!e.outcome) return {K::Failure, e.outcome.error()};
  if (!*e.outcome) return {};
  return {K::Note, fmt::format("检测到 profile.cfg 被外部改动（Steam 换账号云同步/游戏退出写回等），已自动回写；{}",
                               **e.outcome)};
}

PassOutcome LockReconciler::pass_and_log() {
  PassOutcome r = pass();
  switch (r.kind) {
    case PassOutcome::Kind::Failure:
      if (last_failure_ != r.text) {
        applog::log("warn", "profile", fmt::format("锁定对账失败：{}", r.text));
        last_failure_ = r.text;
      }
      break;
    case PassOutcome::Kind::Note:
      applog::log("info", "profile", r.text);
      last_failure_.reset();
      break;
    case PassOutcome::Kind::Nothing: break;
  }
  return r;
}

void run_lock_watcher(std::chrono::milliseconds period, const std::atomic<bool>* stop) {
  applog::log("info", "profile", "锁定对账监视已启动（5 秒周期，仅在检测到 profile.cfg 被外部改动时回写）");
  LockReconciler reconciler;
  auto stopped = [&] { return stop && stop->load(); };
  while (!stopped()) {
    // Sleep in short steps so a stop request (tests) is seen quickly.
    const auto until = std::chrono::steady_clock::now() + period;
    while (!stopped() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(period, std::chrono::milliseconds(100)));
    if (stopped()) break;
    reconciler.pass_and_log();
  }
}

void lock_watcher() { run_lock_watcher(std::chrono::seconds(5), nullptr); }

}  // namespace varo::profile_cfg
