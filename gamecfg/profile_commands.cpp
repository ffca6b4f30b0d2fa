#include <sys/stat.h>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/atomic_file.hpp"
#include "core/ignore.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "gamecfg/bodies.hpp"
#include "gamefiles/missing_hint.hpp"
#include "gamefiles/profile_file.hpp"
#include "gamefiles/profile_lock.hpp"

namespace varo::gamecfg {

namespace fs = std::filesystem;
using namespace varo::profile_cfg;

namespace {

bool file_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

PatchSet to_patch_set(const json& object) {
  PatchSet set;
  for (const auto& [k, v] : object.items()) set.insert_or_assign(k, v.get<std::string>());
  return set;
}

json status_of(const Result<fs::path>& path) {
  json out;
  out["exists"] = path && file_exists(*path);
  out["path"] = path ? path->string() : std::string();
  out["readonly"] = path && file_exists(*path) && is_readonly(*path);
  return out;
}

}  // namespace

fs::path backup_path(const fs::path& file) {
  fs::path b = file;
  b += ".varotoolkit.bak";
  return b;
}

Result<json> read_profile_cfg() {
  const fs::path path = VARO_TRY(profile_cfg_path());
  if (!file_exists(path))
    return fail(fmt::format("未找到 profile.cfg：{}\n{}", path.string(), varo_save_path::missing_file_hint(path)));
  const std::string text = VARO_TRY(read_text_capped(path, "profile.cfg"));
  const ProfileCfgDocument doc = parse_entries(text);
  json out;
  out["entries"] = json::array();
  for (const Entry& e : doc.entries) out["entries"].push_back(json{{"key", e.key}, {"value", e.value}});
  out["unparsed"] = doc.unparsed;
  return out;
}

Result<json> write_profile_cfg(const json& patches_json) {
  const fs::path path = VARO_TRY(profile_cfg_path());
  if (!file_exists(path)) return fail(fmt::format("未找到 profile.cfg：{}", path.string()));
  const PatchSet patches = to_patch_set(patches_json);
  for (const auto& [k, v] : patches) VARO_TRY(validate_patch(k, v));
  // The bytes as they were, to put back should the new content not read back as written. Read
  // before the backup: what is no regular file (a FIFO, a folder) is refused here, as the read
  // refuses it, instead of failing the copy with a word of the system that says nothing.
  const std::string before = VARO_TRY(read_bytes_capped(path, "profile.cfg"));
  const fs::path backup = backup_path(path);
  if (!file_exists(backup)) {
    std::error_code ec;
    fs::copy_file(path, backup, fs::copy_options::none, ec);
    if (ec) return fail(fmt::format("备份失败：{}", text::error_code_text(ec)));
  }
  const std::string text = VARO_TRY(text_from_bytes(before, "profile.cfg"));
  const bool was_readonly = is_readonly(path);
  const Patched patched = apply_patches(text, patches);
  VARO_TRY(clear_readonly(path));
  if (auto w = atomic_file::write_file_atomic(path, patched.text, profile_write_options()); !w)
    return fail(fmt::format("写入 profile.cfg 失败：{}", w.error()));

  // A failed check must not leave a changed, writable file behind: the old bytes go back through
  // the writer and the read-only bit as it was, then the failure is reported.
  auto undo = [&](std::string message) -> Result<json> {
    if (auto w = atomic_file::write_file_atomic(path, before, profile_write_options()); !w)
      message += fmt::format("（还原写入前内容失败：{}）", w.error());
    if (was_readonly)
      ignore_failure(set_readonly(path), "gamecfg",
                     "the failure above is what the user is told; the file is only writable now");
    return fail(std::move(message));
  };
  auto back = read_text_capped(path, "写后读回内容");
  if (!back) return undo(back.error());
  const KeyMap current = entries_to_map(parse_entries(*back).entries);
  for (const Entry& pair : patched.applied) {
    auto it = current.find(pair.key);
    if (it == current.end())
      return undo(fmt::format("写后读回校验失败：键 {} 未写入（可用备份恢复：{}）", pair.key, backup.string()));
    if (it->second != pair.value)
      return undo(fmt::format("写后读回校验失败：键 {} 预期 \"{}\"，实际 \"{}\"（可用备份恢复：{}）", pair.key,
                              pair.value, it->second, backup.string()));
  }
  VARO_TRY(reprotect());
  return json(
      fmt::format("已保存 {} 项（首次备份：{}）\n提示：下次启动游戏即应用；若游戏内重新调整设置会覆盖本次修改。{}",
                  patched.applied.size(), backup.string(), lock_guard_active() ? "；profile.cfg 保持只读保护" : ""));
}

Result<json> restore_profile_cfg() {
  const fs::path path = VARO_TRY(profile_cfg_path());
  const fs::path backup = backup_path(path);
  if (!file_exists(backup)) return fail("没有可恢复的备份");
  const std::string bytes = VARO_TRY(read_bytes_capped(backup, "备份"));
  const std::string text = VARO_TRY(text_from_bytes(bytes, "备份"));
  if (parse_entries(text).entries.empty()) return fail("备份内容异常（无可解析条目），已中止恢复");
  if (file_exists(path)) VARO_TRY(clear_readonly(path));
  // Through the writer rather than a copy in place: a crash halfway leaves the old file, not half
  // of the backup.
  if (auto w = atomic_file::write_file_atomic(path, bytes, profile_write_options()); !w)
    return fail(fmt::format("恢复失败：{}", w.error()));
  VARO_TRY(reprotect());
  return json("已从备份恢复");
}

json profile_cfg_status() { return status_of(profile_cfg_path()); }

Result<json> profile_lock_enable(const json& keys_json, bool read_only_guard) {
  if (keys_json.empty()) return fail("锁定内容为空");
  ProfileLockFile lock;
  for (const auto& [k, v] : keys_json.items()) lock.keys.insert_or_assign(k, v.get<std::string>());
  for (const auto& [k, v] : lock.keys) VARO_TRY(validate_patch(k, v));
  lock.locked_at_ms = static_cast<std::uint64_t>(atomic_file::now_unix_ms());
  lock.read_only_guard = read_only_guard;
  const fs::path file = VARO_TRY(lock_file_path());
  if (auto w = atomic_file::write_file_atomic(file, lock_text(lock)); !w)
    return fail(fmt::format("写入锁定快照失败：{}", w.error()));
  const std::size_t n = lock.keys.size();
  applog::log("info", "profile", fmt::format("已锁定 {} 项玩家设置（只读保护：{}）", n, read_only_guard ? "开" : "关"));
  const std::string base = fmt::format("已锁定 {} 项玩家设置：每次从工具箱启动 Varo 前自动回写这些值。", n);
  if (!read_only_guard) return json(base);
  auto enforced = enforce_lock();
  if (!enforced) return fail(fmt::format("{}\n但立即回写失败：{}", base, enforced.error()));
  if (!*enforced) return json(fmt::format("{}\nprofile.cfg 已设为只读", base));
  if (**enforced == "Varo 正在运行，本次未回写锁定设置")
    return json(fmt::format("{}\n{}（下次启动时自动回写并开启只读保护）", base, **enforced));
  return json(fmt::format("{}\n{}；profile.cfg 已设为只读", base, **enforced));
}

Result<json> profile_lock_disable() {
  const fs::path file = VARO_TRY(lock_file_path());
  if (!file_exists(file)) return json("当前没有锁定的玩家设置");
  const bool guard = lock_guard_active();
  std::error_code ec;
  fs::remove(file, ec);
  if (ec) return fail(fmt::format("解除锁定失败：{}", text::error_code_text(ec)));
  applog::log("info", "profile", fmt::format("已解除玩家设置锁定（解除前只读保护：{}）", guard ? "开" : "关"));
  const std::string base = "已解除锁定，玩家设置不再自动回写";
  if (!guard) return json(base);
  const fs::path path = VARO_TRY(profile_cfg_path());
  if (!file_exists(path)) return json(base);
  VARO_TRY(clear_readonly(path));
  return json(base + "；profile.cfg 只读保护已解除，文件恢复可写");
}

json profile_lock_status_disabled() {
  json out;
  out["enabled"] = false;
  out["key_count"] = 0;
  out["locked_at_ms"] = nullptr;
  out["keys"] = json::object();
  out["read_only_guard"] = false;
  return out;
}

json profile_lock_status() {
  json out;
  auto lock = load_lock();
  const bool enabled = lock && *lock && !(*lock)->keys.empty();
  out["enabled"] = enabled;
  out["key_count"] = enabled ? (*lock)->keys.size() : 0;
  out["locked_at_ms"] = enabled ? json((*lock)->locked_at_ms) : json(nullptr);
  out["keys"] = json::object();
  if (enabled)
    for (const auto& [k, v] : (*lock)->keys) out["keys"][k] = v;
  out["read_only_guard"] = enabled && (*lock)->read_only_guard;
  return out;
}

}  // namespace varo::gamecfg
