#include "gamefiles/profile_lock.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/applog.hpp"
#include "core/atomic_file.hpp"
#include "core/error_detail.hpp"
#include "core/io.hpp"
#include "core/json_strict.hpp"
#include "core/json_util.hpp"
#include "core/paths.hpp"
#include "core/state_file.hpp"
#include "core/text.hpp"
#include "gamefiles/profile_file.hpp"

namespace varo::profile_cfg {

const state_file::Kind kLockStateFile{"profile-lock.json", "锁定快照", "profile-lock", 256 * 1024};

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

bool file_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

Result<std::uint64_t> read_u64(const ojson& v, std::string_view where) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return fail(fmt::format("invalid type: {}, expected u64{}", jsonutil::describe_found(v), where));
}

Result<ProfileLockFile> decode_lock(const jsonutil::StrictDoc& doc) {
  const ojson& v = doc.value;
  const ojson *version = nullptr, *at = nullptr, *keys = nullptr, *guard = nullptr;
  std::string p_version = "/version", p_at = "/locked_at_ms", p_keys = "/keys", p_guard = "/read_only_guard";
  if (v.is_object()) {
    if (v.contains("version")) version = &v["version"];
    if (v.contains("locked_at_ms")) at = &v["locked_at_ms"];
    if (v.contains("keys")) keys = &v["keys"];
    if (v.contains("read_only_guard")) guard = &v["read_only_guard"];
  } else if (v.is_array()) {
    if (v.size() < 3 || v.size() > 4)
      return fail(
          fmt::format("invalid length {}, expected struct ProfileLockFile with 4 elements{}", v.size(), doc.at("")));
    version = &v[0], at = &v[1], keys = &v[2];
    if (v.size() == 4) guard = &v[3];
    p_version = "/0", p_at = "/1", p_keys = "/2", p_guard = "/3";
  } else {
    return fail(
        fmt::format("invalid type: {}, expected struct ProfileLockFile{}", jsonutil::describe_found(v), doc.at("")));
  }
  for (auto [field, name] : {std::pair{version, "version"}, std::pair{at, "locked_at_ms"}, std::pair{keys, "keys"}})
    if (!field) return fail(fmt::format("missing field `{}`{}", name, doc.at("")));
  ProfileLockFile lock;
  lock.version = VARO_TRY(jsonutil::read_u32(*version, doc.at(p_version)));
  lock.locked_at_ms = VARO_TRY(read_u64(*at, doc.at(p_at)));
  if (!keys->is_object())
    return fail(fmt::format("invalid type: {}, expected a map{}", jsonutil::describe_found(*keys), doc.at(p_keys)));
  for (const auto& [k, value] : keys->items()) {
    const std::string where = doc.at(p_keys + "/" + k);
    lock.keys.insert_or_assign(k, VARO_TRY(jsonutil::read_string(value, where)));
  }
  if (guard) lock.read_only_guard = VARO_TRY(jsonutil::read_bool(*guard, doc.at(p_guard)));
  return lock;
}

}  // namespace

Result<fs::path> lock_file_path() {
  fs::path dir = VARO_TRY(launcher::management_dir());
  return dir / kLockFile;
}

Result<std::optional<ProfileLockFile>> load_lock() {
  const fs::path file = VARO_TRY(lock_file_path());
  // What is no regular file, or larger than a lock can be, is set aside unread by the reader (so a
  // new lock can be written); the answer still says why this lock is not used.
  const auto read = state_file::read(kLockStateFile, file);
  if (read.outcome == state_file::Read::Outcome::Missing) return std::optional<ProfileLockFile>{};
  if (read.too_large)
    return fail(
        fmt::format("锁定快照超过 {} KB，疑似异常文件，拒绝使用（可删除该文件后重新锁定）。", kMaxLockBytes / 1024));
  if (!read.has_text()) return fail(text::with_detail(fmt::format("读取锁定快照失败：{}", read.why), read.detail));
  const std::string& bytes = read.text;
  if (!text::is_valid_utf8(bytes)) return fail("读取锁定快照失败：内容不是有效的 UTF-8 文本");
  std::string cleaned;
  for (char c : bytes)
    if (c != '\0') cleaned.push_back(c);
  // A lock that reads but does not parse is set aside with a line, and the answer says where it
  // went: a new lock writes in its place.
  auto corrupt = [&file](const std::string& why) {
    const auto moved = state_file::set_aside(kLockStateFile, file, "内容无法解析", why);
    return moved ? fmt::format("锁定快照损坏：{}（已移至 {}，可重新锁定）", why, paths::display(*moved))
                 : fmt::format("锁定快照损坏：{}（可删除该文件后重新锁定）", why);
  };
  auto doc = jsonutil::parse_strict(cleaned);
  if (!doc) return fail(corrupt(doc.error()));
  auto lock = decode_lock(*doc);
  if (!lock) return fail(corrupt(lock.error()));
  return std::optional<ProfileLockFile>(std::move(*lock));
}

std::string lock_text(const ProfileLockFile& lock) {
  ojson doc;
  doc["version"] = lock.version;
  doc["locked_at_ms"] = lock.locked_at_ms;
  doc["keys"] = ojson::object();
  for (const auto& [k, v] : lock.keys) doc["keys"][k] = v;
  doc["read_only_guard"] = lock.read_only_guard;
  return doc.dump(2, ' ', false, ojson::error_handler_t::replace);
}

Enforcement enforce_lock_detailed(bool apply_guard) {
  Enforcement out;
  auto fail_with = [&](std::string text) {
    out.outcome = fail(std::move(text));
    return out;
  };
  auto loaded = load_lock();
  if (!loaded || !*loaded || (*loaded)->keys.empty()) return out;
  const ProfileLockFile& lock = **loaded;
  if (game_running()) {
    out.outcome = std::optional<std::string>("Varo 正在运行，本次未回写锁定设置");
    return out;
  }
  auto path = profile_cfg_path();
  if (!path) return fail_with(path.error());
  if (!file_exists(*path)) return fail_with(fmt::format("未找到 profile.cfg：{}", path->string()));
  auto text = read_text_capped(*path, "profile.cfg");
  if (!text) return fail_with(text.error());
  const PatchSet patches(lock.keys.begin(), lock.keys.end());
  Patched patched = apply_patches(*text, patches);
  if (auto r = clear_readonly(*path); !r) return fail_with(r.error());
  if (auto r = atomic_file::write_file_atomic(*path, patched.text, profile_write_options()); !r)
    return fail_with(r.error());
  auto back = read_text_capped(*path, "写后读回内容");
  if (!back) return fail_with(back.error());
  const KeyMap current = entries_to_map(parse_entries(*back).entries);
  for (const auto& [k, v] : lock.keys) {
    auto it = current.find(k);
    if (it == current.end() || it->second != v) return fail_with(fmt::format("写后读回校验失败：键 {} 未正确回写", k));
  }
  std::string suffix;
  if (lock.read_only_guard && apply_guard) {
    if (auto r = set_readonly(*path); !r) {
      out.guard_failed = true;
      return fail_with(r.error());
    }
    suffix = "（只读保护已启用）";
  }
  const std::string note = fmt::format("已按锁定快照回写 {} 项玩家设置{}", patched.applied.size(), suffix);
  applog::log("info", "profile", note);
  out.outcome = std::optional<std::string>(note);
  return out;
}

Result<std::optional<std::string>> enforce_lock() { return enforce_lock_detailed(true).outcome; }

bool lock_guard_active() {
  auto lock = load_lock();
  return lock && *lock && (*lock)->read_only_guard && !(*lock)->keys.empty();
}

Status reprotect() {
  if (!lock_guard_active()) return {};
  const fs::path path = VARO_TRY(profile_cfg_path());
  if (!file_exists(path)) return {};
  return set_readonly(path);
}

}  // namespace varo::profile_cfg
