/*
 * Turns the settings and the suppression journal into JSON text and back, and moves that text to
 * and from disk. Saves serialize the record and share write_record; loads take the text from
 * state_file::read and parse it strictly, and text that does not parse ends as a default record
 * plus a line on standard error. Parsing rests on members(), which accepts a record as an object
 * or a positional array and hands out pointers into the parsed document. No lock is taken here and
 * the only changing shared state is an atomic counter, so callers hold the transaction lock across
 * load, edit and save.
 */
#include "performance/auto_mode_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <span>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/error_detail.hpp"
#include "core/ignore.hpp"
#include "core/io.hpp"
#include "core/json_strict.hpp"
#include "core/json_util.hpp"
#include "core/state_file.hpp"
#include "core/text.hpp"
#include "performance/journal.hpp"
#include "performance/plan.hpp"
#include "platform/unicode.hpp"

namespace varo::performance::auto_mode {

// The name here must stay equal to kConfigFile: saving builds its path from this record, loading
// from the constant. The messages use numbered arguments, {0} for the error and {1} for the place
// or the reason, whereas the lines passed to set_aside_damaged use plain {} with the path first,
// so text copied from one to the other would swap the two.
const state_file::Kind kConfigStateFile{"auto-mode.json",
                                        "自动模式配置",
                                        "auto_mode",
                                        jsonutil::kMaxStateFileBytes,
                                        state_file::Aside::ExtensionMs,
                                        "自动模式配置损坏，已回退默认（文件保留供排查：{1}）：{0}",
                                        "自动模式配置损坏，已回退默认（文件保留供排查，但未能另存：{1}）：{0}",
                                        true};
const state_file::Kind kSuppressionStateFile{"auto-suppression.json",
                                             "压制记录",
                                             "auto_mode",
                                             jsonutil::kMaxStateFileBytes,
                                             state_file::Aside::ExtensionMs,
                                             "压制记录损坏，已隔离到 {1}：{0}",
                                             "压制记录损坏，未能隔离（{1}）：{0}",
                                             true};

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// One counter for both files, so that no two writes of this process share a working name.
std::atomic<std::uint64_t> g_sequence{0};

// An empty optional is written as null instead of being left out, so the key set of the file stays
// constant; parse_state reads null and a missing key alike as empty.
ojson opt(const std::optional<std::uint32_t>& v) { return v ? ojson(*v) : ojson(nullptr); }
ojson opt(const std::optional<std::uint64_t>& v) { return v ? ojson(*v) : ojson(nullptr); }
ojson opt(const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); }

// Refuses a number above max instead of letting the caller's cast cut it: a pid of 4294967296 is
// an error, where a bare cast to 32 bits would give 0. Fractions, strings and null fail too.
Result<std::uint64_t> unsigned_value(const ojson& v, std::uint64_t max, std::string_view key) {
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= max) return v.get<std::uint64_t>();
  // The library keeps signed and unsigned integers as separate kinds, so a non-negative value held
  // as signed is accepted here. The sign test has to come before the cast: -1 would turn into
  // 18446744073709551615 and pass when max is UINT64_MAX.
  if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() >= 0 &&
      static_cast<std::uint64_t>(v.get<std::int64_t>()) <= max)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return fail(fmt::format("字段 {} 应为不超过 {} 的无符号整数", key, max));
}

Result<std::string> string_value(const ojson& v, std::string_view key) {
  if (!v.is_string()) return fail(fmt::format("字段 {} 应为字符串", key));
  return v.get<std::string>();
}

// The members of a record that may also come as the array of its values in key order.
Result<std::vector<std::pair<std::string_view, const ojson*>>> members(const ojson& v,
                                                                       std::span<const std::string_view> keys,
                                                                       std::string_view what) {
  // The pointers lead into v, so the parsed document must outlive the returned list.
  std::vector<std::pair<std::string_view, const ojson*>> out;
  if (v.is_object()) {
    // Only known keys are looked up; an unknown one is ignored without an error, and a missing one
    // is left to the caller to judge.
    for (auto key : keys)
      if (auto it = v.find(std::string(key)); it != v.end()) out.emplace_back(key, &*it);
    return out;
  }
  if (v.is_array()) {
    // A short array is fine and leaves its last keys missing: [true, ["a.exe"]] as a configuration
    // yields enabled and whitelist but no optimizeMode. A longer one has values without a key and
    // is refused.
    if (v.size() > keys.size()) return fail(fmt::format("{}数组元素过多", what));
    for (std::size_t i = 0; i < v.size(); ++i) out.emplace_back(keys[i], &v[i]);
    return out;
  }
  return fail(fmt::format("{}应为对象", what));
}

// The order of each key list is part of the file format, because an array record is matched by
// position. A new key belongs at the end; inserting one earlier would shift the meaning of the
// values behind it.
constexpr std::string_view kConfigKeys[] = {"enabled", "whitelist", "optimizeMode"};
constexpr std::string_view kStateKeys[] = {
    "varoProcessId",    "varoCreationTime", "varoExecutablePath", "entries",
    "exitSeenAtUnixMs", "restoreFailures",  "planAppliedVaroPid", "planAppliedVaroCreation"};
constexpr std::string_view kEntryKeys[] = {
    "pid", "creationTime", "exeName", "originalPriority", "originalThrottle", "throttleManaged"};
constexpr std::string_view kFailureKeys[] = {"pid",      "creationTime",        "exeName",
                                             "attempts", "lastAttemptAtUnixMs", "reason"};

// Null means the key is absent. A key whose value is JSON null still gives a pointer, so callers
// that treat the two alike test is_null() as well.
const ojson* find(const std::vector<std::pair<std::string_view, const ojson*>>& m, std::string_view key) {
  for (const auto& [k, v] : m)
    if (k == key) return v;
  return nullptr;
}

// Checks presence only; a JSON null gets through here and is then refused by unsigned_value or
// string_value.
Result<const ojson*> need(const std::vector<std::pair<std::string_view, const ojson*>>& m, std::string_view key,
                          std::string_view what) {
  const ojson* v = find(m, key);
  if (!v) return fail(fmt::format("{}缺少字段 {}", what, key));
  return v;
}

// The first bad field fails the entry, and through list_of the whole journal.
Result<SuppressionEntry> entry_of(const ojson& v) {
  const auto m = VARO_TRY(members(v, kEntryKeys, "压制条目"));
  SuppressionEntry e;
  e.pid =
      static_cast<std::uint32_t>(VARO_TRY(unsigned_value(*VARO_TRY(need(m, "pid", "压制条目")), UINT32_MAX, "pid")));
  e.creationTime = VARO_TRY(unsigned_value(*VARO_TRY(need(m, "creationTime", "压制条目")), UINT64_MAX, "creationTime"));
  e.exeName = VARO_TRY(string_value(*VARO_TRY(need(m, "exeName", "压制条目")), "exeName"));
  e.originalPriority = VARO_TRY(string_value(*VARO_TRY(need(m, "originalPriority", "压制条目")), "originalPriority"));
  e.originalThrottle = VARO_TRY(string_value(*VARO_TRY(need(m, "originalThrottle", "压制条目")), "originalThrottle"));
  // An entry without this key counts as managed. The key may be missing but not null, since null
  // is no boolean.
  e.throttleManaged = true;
  if (const ojson* t = find(m, "throttleManaged")) {
    if (!t->is_boolean()) return fail("字段 throttleManaged 应为布尔值");
    e.throttleManaged = t->get<bool>();
  }
  return e;
}

Result<RestoreFailureInfo> failure_of(const ojson& v) {
  const auto m = VARO_TRY(members(v, kFailureKeys, "恢复失败记录"));
  RestoreFailureInfo f;
  constexpr std::string_view w = "恢复失败记录";
  f.pid = static_cast<std::uint32_t>(VARO_TRY(unsigned_value(*VARO_TRY(need(m, "pid", w)), UINT32_MAX, "pid")));
  f.creationTime = VARO_TRY(unsigned_value(*VARO_TRY(need(m, "creationTime", w)), UINT64_MAX, "creationTime"));
  f.exeName = VARO_TRY(string_value(*VARO_TRY(need(m, "exeName", w)), "exeName"));
  f.attempts =
      static_cast<std::uint32_t>(VARO_TRY(unsigned_value(*VARO_TRY(need(m, "attempts", w)), UINT32_MAX, "attempts")));
  f.lastAttemptAtUnixMs =
      VARO_TRY(unsigned_value(*VARO_TRY(need(m, "lastAttemptAtUnixMs", w)), UINT64_MAX, "lastAttemptAtUnixMs"));
  f.reason = VARO_TRY(string_value(*VARO_TRY(need(m, "reason", w)), "reason"));
  return f;
}

// A missing or null list reads as empty. One bad element fails the whole list, so a caller never
// gets a shortened list that looks complete.
template <class T, class F>
Result<std::vector<T>> list_of(const ojson* v, std::string_view key, F element) {
  std::vector<T> out;
  if (!v || v->is_null()) return out;
  if (!v->is_array()) return fail(fmt::format("字段 {} 应为数组", key));
  for (const auto& e : *v) out.push_back(VARO_TRY(element(e)));
  return out;
}

Result<fs::path> file_path(std::string_view name) { return VARO_TRY(state_dir()) / std::string(name); }

// Replaces the file in one step: the body goes to a working file in the same folder, which is then
// renamed onto the target. The shared folder matters because a rename cannot cross file systems.
// On an early return the earlier file is still in place under its name.
Status write_record(const state_file::Kind& kind, const std::string& body) {
  const fs::path path = VARO_TRY(file_path(kind.name));
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(fmt::format("创建性能目录失败：{}", text::error_code_text(ec)));
  // The process id keeps two processes apart and the counter two writes of one process: process
  // 4242 writing auto-mode.json with n = 7 gets ".auto-mode.json.tmp.4242.7".
  const std::uint64_t n = g_sequence.fetch_add(1);
  atomic_file::TempNames names;
  names.working = [n](const std::string& file, long long, long) {
    return fmt::format(".{}.tmp.{}.{}", file.empty() ? std::string("auto-mode") : file, ::getpid(), n);
  };
  auto working = atomic_file::WorkingFile::create(path.parent_path(), path.filename().string(), names, 0644);
  if (!working) return fail(fmt::format("写入自动模式临时文件失败：{}", working.error()));
  // Synced before and after the rename: a lowered process must be on record before a crash can
  // forget it.
  if (auto w = working->write_all({reinterpret_cast<const unsigned char*>(body.data()), body.size()}, true); !w)
    return fail(fmt::format("写入自动模式临时文件失败：{}", w.error()));
  if (auto r = working->rename_onto(path); !r) return fail(fmt::format("原子替换自动模式文件失败：{}", r.error()));
  // A failure here does not fail the save, because readers already see the new record after the
  // rename.
  ignore_failure(atomic_file::sync_directory(path.parent_path()), "performance",
                 "the file is in place; only a crash right now could lose the rename");
  return {};
}

void stderr_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

}  // namespace

// optimizeMode is a constant because the struct has no field for it; parse_config checks the value
// it reads and then drops it.
ojson config_json(const AutoGameModeConfig& c) {
  ojson o;
  o["enabled"] = c.enabled;
  o["whitelist"] = c.whitelist;
  o["optimizeMode"] = "competitive";
  return o;
}

std::string serialize_config(const AutoGameModeConfig& c) { return config_json(c).dump(2); }

ojson restore_failure_json(const RestoreFailureInfo& f) {
  ojson o;
  o["pid"] = f.pid;
  o["creationTime"] = f.creationTime;
  o["exeName"] = f.exeName;
  o["attempts"] = f.attempts;
  o["lastAttemptAtUnixMs"] = f.lastAttemptAtUnixMs;
  o["reason"] = f.reason;
  return o;
}

// Keys are written in the order of kStateKeys and kEntryKeys, and ordered_json keeps that order.
// The strings must be valid UTF-8, since dump() with its default settings throws on other bytes.
std::string serialize_state(const AutoSuppressionState& s) {
  ojson o;
  o["varoProcessId"] = opt(s.varoProcessId);
  o["varoCreationTime"] = opt(s.varoCreationTime);
  o["varoExecutablePath"] = opt(s.varoExecutablePath);
  o["entries"] = ojson::array();
  for (const auto& e : s.entries) {
    ojson j;
    j["pid"] = e.pid;
    j["creationTime"] = e.creationTime;
    j["exeName"] = e.exeName;
    j["originalPriority"] = e.originalPriority;
    j["originalThrottle"] = e.originalThrottle;
    j["throttleManaged"] = e.throttleManaged;
    o["entries"].push_back(std::move(j));
  }
  o["exitSeenAtUnixMs"] = opt(s.exitSeenAtUnixMs);
  o["restoreFailures"] = ojson::array();
  for (const auto& f : s.restoreFailures) o["restoreFailures"].push_back(restore_failure_json(f));
  o["planAppliedVaroPid"] = opt(s.planAppliedVaroPid);
  o["planAppliedVaroCreation"] = opt(s.planAppliedVaroCreation);
  return o.dump(2);
}

// Every key is optional, so {} gives the defaults. The whitelist is taken as it stands, without
// the trimming and limits of normalize_whitelist.
Result<AutoGameModeConfig> parse_config(std::string_view text) {
  const auto doc = VARO_TRY(jsonutil::parse_strict(text));
  const auto m = VARO_TRY(members(doc.value, kConfigKeys, "自动模式配置"));
  AutoGameModeConfig c;
  if (const ojson* v = find(m, "enabled")) {
    if (!v->is_boolean()) return fail("字段 enabled 应为布尔值");
    c.enabled = v->get<bool>();
  }
  if (const ojson* v = find(m, "whitelist")) {
    if (!v->is_array()) return fail("字段 whitelist 应为字符串数组");
    for (const auto& e : *v) c.whitelist.push_back(VARO_TRY(string_value(e, "whitelist")));
  }
  // Only the validity of the mode counts: an unknown one makes the whole configuration unusable,
  // while null passes like a missing key.
  if (const ojson* v = find(m, "optimizeMode"); v && !v->is_null())
    if (auto mode = deserialize_plan_mode(nlohmann::json(*v)); !mode)
      return fail(fmt::format("optimizeMode：{}", mode.error()));
  return c;
}

// Top-level keys are all optional, unlike most keys inside an entry or a failure record. The
// document stays in a local variable until the end because m points into it.
Result<AutoSuppressionState> parse_state(std::string_view text) {
  const auto doc = VARO_TRY(jsonutil::parse_strict(text));
  const auto m = VARO_TRY(members(doc.value, kStateKeys, "压制记录"));
  AutoSuppressionState s;
  auto u32 = [&](std::string_view key) -> Result<std::optional<std::uint32_t>> {
    const ojson* v = find(m, key);
    if (!v || v->is_null()) return std::optional<std::uint32_t>{};
    return std::optional{static_cast<std::uint32_t>(VARO_TRY(unsigned_value(*v, UINT32_MAX, key)))};
  };
  auto u64 = [&](std::string_view key) -> Result<std::optional<std::uint64_t>> {
    const ojson* v = find(m, key);
    if (!v || v->is_null()) return std::optional<std::uint64_t>{};
    return std::optional{VARO_TRY(unsigned_value(*v, UINT64_MAX, key))};
  };
  s.varoProcessId = VARO_TRY(u32("varoProcessId"));
  s.varoCreationTime = VARO_TRY(u64("varoCreationTime"));
  if (const ojson* v = find(m, "varoExecutablePath"); v && !v->is_null())
    s.varoExecutablePath = VARO_TRY(string_value(*v, "varoExecutablePath"));
  s.entries = VARO_TRY(list_of<SuppressionEntry>(find(m, "entries"), "entries", entry_of));
  s.exitSeenAtUnixMs = VARO_TRY(u64("exitSeenAtUnixMs"));
  s.restoreFailures = VARO_TRY(list_of<RestoreFailureInfo>(find(m, "restoreFailures"), "restoreFailures", failure_of));
  s.planAppliedVaroPid = VARO_TRY(u32("planAppliedVaroPid"));
  s.planAppliedVaroCreation = VARO_TRY(u64("planAppliedVaroCreation"));
  return s;
}

namespace {

// A record that read but cannot be used: set aside (the log line says where, with the parser's
// words behind 详情), and the note on standard error as before. Defaults follow either way.
void set_aside_damaged(const state_file::Kind& kind, const fs::path& path, const std::string& error,
                       std::string_view moved_line, std::string_view stuck_line) {
  // The two templates take different arguments: moved_line gets the new path and then the error,
  // stuck_line the error alone. As they are runtime strings, the compiler does not check them, and
  // a placeholder too many throws while the line is formatted.
  const auto moved = state_file::set_aside(kind, path, "内容无法解析", error);
  stderr_line(moved ? fmt::format(fmt::runtime(moved_line), moved->string(), error)
                    : fmt::format(fmt::runtime(stuck_line), error));
}

}  // namespace

Result<AutoGameModeConfig> load_config() {
  const fs::path path = VARO_TRY(file_path(kConfigFile));
  // A FIFO or a folder under the name is never waited on, and a far too large file never read:
  // the reader sets them aside, so the next save writes a new file. What cannot be opened is
  // answered as unreadable and stays until the next save replaces it.
  const auto read = state_file::read(kConfigStateFile, path);
  // Refused and SetAside are handled before has_text(), so that an unreadable file is reported as
  // an error and does not pass for a missing one.
  if (read.outcome == state_file::Read::Outcome::Refused)
    return fail(text::with_detail(fmt::format("读取自动模式配置失败：{}", read.why), read.detail));
  if (read.outcome == state_file::Read::Outcome::SetAside) {
    stderr_line(
        fmt::format("自动模式配置损坏，已回退默认（文件保留供排查：{}）：{}", read.moved_to->string(), read.why));
    return AutoGameModeConfig{};
  }
  if (!read.has_text()) return AutoGameModeConfig{};
  // Readable text can still fail as a record, for example with "enabled": 1. Such a file is set
  // aside here, since the reader only judged whether it could be read.
  auto parsed = parse_config(read.text);
  if (!parsed) {
    set_aside_damaged(kConfigStateFile, path, parsed.error(), "自动模式配置损坏，已回退默认（文件保留供排查：{}）：{}",
                      "自动模式配置损坏，已回退默认（文件保留供排查，但未能另存）：{}");
    return AutoGameModeConfig{};
  }
  return *parsed;
}

Status save_config(const AutoGameModeConfig& config) {
  return write_record(kConfigStateFile, serialize_config(config));
}

Result<AutoSuppressionState> load_suppression_state() {
  const fs::path path = VARO_TRY(file_path(kStateFile));
  const auto read = state_file::read(kSuppressionStateFile, path);
  // This has to be an error and not an empty state: the caller would take it that nothing is
  // lowered, and its next save would replace the entries that hold the original priorities.
  if (read.outcome == state_file::Read::Outcome::Refused)
    return fail(text::with_detail(fmt::format("读取压制记录失败：{}", read.why), read.detail));
  if (read.outcome == state_file::Read::Outcome::SetAside) {
    stderr_line(fmt::format("压制记录损坏，已隔离到 {}：{}", read.moved_to->string(), read.why));
    return AutoSuppressionState{};
  }
  if (!read.has_text()) return AutoSuppressionState{};
  auto parsed = parse_state(read.text);
  if (!parsed) {
    set_aside_damaged(kSuppressionStateFile, path, parsed.error(), "压制记录损坏，已隔离到 {}：{}",
                      "压制记录损坏，未能隔离：{}");
    return AutoSuppressionState{};
  }
  return *parsed;
}

Status save_suppression_state(const AutoSuppressionState& state) {
  return write_record(kSuppressionStateFile, serialize_state(state));
}

Status remove_suppression_state() {
  const fs::path path = VARO_TRY(file_path(kStateFile));
  if (::unlink(path.c_str()) != 0) {
    // A journal that is already gone is the wanted result, so removing it twice succeeds.
    if (errno == ENOENT) return {};
    return fail(fmt::format("清理压制记录失败：{}", text::errno_text(errno)));
  }
  ignore_failure(atomic_file::sync_directory(path.parent_path()), "performance",
                 "the file is gone; only a crash right now could bring it back");
  return {};
}

// Works in the order received and keeps the first of equal entries: " Foo.exe ", "foo.exe" and ""
// give one entry, "foo.exe", and a count of 0.
std::pair<std::vector<std::string>, std::size_t> normalize_whitelist(const std::vector<std::string>& received) {
  std::vector<std::string> kept;
  std::size_t truncated = 0;
  for (const auto& raw : received) {
    const std::string entry = unicode::lower(text::lossy_utf8(std::string(text::trim_unicode(raw))));
    if (entry.empty()) continue;
    // Length is counted in bytes after lower-casing, so 43 characters of three bytes each (129)
    // are too long. The limits are tested before the repeat check: once 64 entries are kept, each
    // further non-empty one adds to the count, a repeat included.
    if (entry.size() > 128 || kept.size() >= 64) {
      ++truncated;
      continue;
    }
    if (std::find(kept.begin(), kept.end(), entry) != kept.end()) continue;
    kept.push_back(entry);
  }
  return {std::move(kept), truncated};
}

}  // namespace varo::performance::auto_mode
