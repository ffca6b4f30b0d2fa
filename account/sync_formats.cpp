// The formats of settings sync and of the cloud snapshot store: readers, writers and the rules
// both directions share. Nothing here touches the network, the session or the files, so the
// readers can be fuzzed on their own.
#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <span>

#include <fmt/format.h>

#include "account/cloud_sync.hpp"
#include "account/settings_sync.hpp"
#include "account/sync_formats.hpp"
#include "core/json_strict.hpp"
#include "core/text.hpp"

namespace varo::cloud_sync {

using ojson = nlohmann::ordered_json;

namespace {

std::string type_name(const ojson& v) {
  switch (v.type()) {
    case ojson::value_t::null: return "null";
    case ojson::value_t::boolean: return "boolean";
    case ojson::value_t::string: return "string";
    case ojson::value_t::array: return "array";
    case ojson::value_t::object: return "object";
    case ojson::value_t::number_float: return "floating-point number";
    case ojson::value_t::number_integer:
    case ojson::value_t::number_unsigned: return "integer";
    default: return "value";
  }
}

Status wrong(std::string_view key, const ojson& v, std::string_view expected) {
  return fail(fmt::format("invalid type at `{}`: found {} {}, expected {}", key, type_name(v), v.dump(), expected));
}

Result<std::uint64_t> as_u64(std::string_view key, const ojson& v, std::uint64_t max) {
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= max) return v.get<std::uint64_t>();
  if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() >= 0 &&
      static_cast<std::uint64_t>(v.get<std::int64_t>()) <= max)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  VARO_TRY(wrong(key, v, fmt::format("an integer from 0 to {}", max)));
  return 0;
}

Result<std::int64_t> as_i64(std::string_view key, const ojson& v) {
  if (v.is_number_unsigned()) {
    if (v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    return v.get<std::int64_t>();
  }
  VARO_TRY(wrong(key, v, "a signed 64-bit integer"));
  return 0;
}

Result<std::string> as_text(std::string_view key, const ojson& v) {
  if (v.is_string()) return v.get<std::string>();
  VARO_TRY(wrong(key, v, "a string"));
  return std::string();
}

// Gathers the members of an object (unknown keys skipped) or the values of an array in field order.
// A key given twice has already been refused by the strict reader.
Result<std::vector<const ojson*>> fields_of(const ojson& value, std::span<const std::string_view> names,
                                            std::string_view what) {
  std::vector<const ojson*> out(names.size(), nullptr);
  if (value.is_object()) {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (auto it = value.find(std::string(names[i])); it != value.end()) out[i] = &*it;
    return out;
  }
  if (value.is_array()) {
    if (value.size() < names.size())
      return fail(fmt::format("invalid length {}, expected {} with {} elements", value.size(), what, names.size()));
    for (std::size_t i = 0; i < names.size(); ++i) out[i] = &value[i];
    return out;
  }
  return fail(fmt::format("invalid type: found {}, expected {}", type_name(value), what));
}

constexpr std::string_view kSnapshotFields[] = {
    "player", "platform", "ts",         "rankName",    "rankDiv",   "rankScore",    "rankScoreKnown", "rankImg",
    "level",  "legend",   "totalKills", "totalDamage", "totalWins", "rankedSeason", "ladderPos",      "source"};
constexpr std::string_view kBundleFields[] = {"schemaVersion", "updatedAtUnixMs", "identity",
                                              "player",        "platform",        "snapshots"};

Result<const ojson*> required(const std::vector<const ojson*>& f, std::size_t i,
                              std::span<const std::string_view> names) {
  if (!f[i]) return fail(fmt::format("missing field `{}`", names[i]));
  if (f[i]->is_null()) return fail(fmt::format("invalid type at `{}`: found null, expected a value", names[i]));
  return f[i];
}

Result<std::optional<std::string>> opt_text(const ojson* v, std::string_view key) {
  if (!v || v->is_null()) return std::optional<std::string>();
  auto t = VARO_TRY(as_text(key, *v));
  return std::optional<std::string>(std::move(t));
}

Result<std::optional<std::int64_t>> opt_i64(const ojson* v, std::string_view key) {
  if (!v || v->is_null()) return std::optional<std::int64_t>();
  auto n = VARO_TRY(as_i64(key, *v));
  return std::optional<std::int64_t>(n);
}

}  // namespace

std::string upper_platform(std::string_view platform) { return text::unicode_upper(text::trim_unicode(platform)); }

std::string identity_text(std::string_view player, std::string_view platform) {
  return std::string(player) + "@" + upper_platform(platform);
}

Status check_identity_hash(std::string_view hash) {
  if (hash.size() != 16 ||
      !std::all_of(hash.begin(), hash.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return fail("云同步身份哈希无效");
  return {};
}

Result<CloudSnapshot> read_snapshot(const ojson& value) {
  auto f = VARO_TRY(fields_of(value, kSnapshotFields, "a snapshot"));
  CloudSnapshot s;
  auto player = VARO_TRY(required(f, 0, kSnapshotFields));
  s.player = VARO_TRY(as_text("player", *player));
  auto platform = VARO_TRY(required(f, 1, kSnapshotFields));
  s.platform = VARO_TRY(as_text("platform", *platform));
  auto ts = VARO_TRY(required(f, 2, kSnapshotFields));
  s.ts = VARO_TRY(as_u64("ts", *ts, std::numeric_limits<std::uint64_t>::max()));
  s.rankName = VARO_TRY(opt_text(f[3], "rankName"));
  s.rankDiv = VARO_TRY(opt_i64(f[4], "rankDiv"));
  s.rankScore = VARO_TRY(opt_i64(f[5], "rankScore"));
  if (f[6] && !f[6]->is_null()) {
    if (!f[6]->is_boolean()) return fail(wrong("rankScoreKnown", *f[6], "a boolean").error());
    s.rankScoreKnown = f[6]->get<bool>();
  }
  s.rankImg = VARO_TRY(opt_text(f[7], "rankImg"));
  s.level = VARO_TRY(opt_i64(f[8], "level"));
  s.legend = VARO_TRY(opt_text(f[9], "legend"));
  s.totalKills = VARO_TRY(opt_i64(f[10], "totalKills"));
  s.totalDamage = VARO_TRY(opt_i64(f[11], "totalDamage"));
  s.totalWins = VARO_TRY(opt_i64(f[12], "totalWins"));
  s.rankedSeason = VARO_TRY(opt_text(f[13], "rankedSeason"));
  s.ladderPos = VARO_TRY(opt_i64(f[14], "ladderPos"));
  s.source = VARO_TRY(opt_text(f[15], "source"));
  return s;
}

Result<CloudBundle> read_bundle(std::string_view text) {
  auto doc = VARO_TRY(jsonutil::parse_strict(text));
  auto f = VARO_TRY(fields_of(doc.value, kBundleFields, "a snapshot document"));
  CloudBundle b;
  auto version = VARO_TRY(required(f, 0, kBundleFields));
  auto v32 = VARO_TRY(as_u64("schemaVersion", *version, std::numeric_limits<std::uint32_t>::max()));
  b.schemaVersion = static_cast<std::uint32_t>(v32);
  auto updated = VARO_TRY(required(f, 1, kBundleFields));
  b.updatedAtUnixMs = VARO_TRY(as_u64("updatedAtUnixMs", *updated, std::numeric_limits<std::uint64_t>::max()));
  auto identity = VARO_TRY(required(f, 2, kBundleFields));
  b.identity = VARO_TRY(as_text("identity", *identity));
  auto player = VARO_TRY(required(f, 3, kBundleFields));
  b.player = VARO_TRY(as_text("player", *player));
  auto platform = VARO_TRY(required(f, 4, kBundleFields));
  b.platform = VARO_TRY(as_text("platform", *platform));
  auto list = VARO_TRY(required(f, 5, kBundleFields));
  if (!list->is_array()) return fail(wrong("snapshots", *list, "an array").error());
  for (const auto& item : *list) {
    auto s = VARO_TRY(read_snapshot(item));
    b.snapshots.push_back(std::move(s));
  }
  return b;
}

ojson to_json(const CloudSnapshot& s) {
  ojson o = ojson::object();
  o["player"] = s.player;
  o["platform"] = s.platform;
  o["ts"] = s.ts;
  auto put = [&](const char* k, const auto& v) {
    if (v) o[k] = *v;
  };
  put("rankName", s.rankName);
  put("rankDiv", s.rankDiv);
  put("rankScore", s.rankScore);
  put("rankScoreKnown", s.rankScoreKnown);
  put("rankImg", s.rankImg);
  put("level", s.level);
  put("legend", s.legend);
  put("totalKills", s.totalKills);
  put("totalDamage", s.totalDamage);
  put("totalWins", s.totalWins);
  put("rankedSeason", s.rankedSeason);
  put("ladderPos", s.ladderPos);
  put("source", s.source);
  return o;
}

std::string write_bundle(const CloudBundle& b) {
  ojson list = ojson::array();
  for (const auto& s : b.snapshots) list.push_back(to_json(s));
  ojson o = ojson::object();
  o["schemaVersion"] = b.schemaVersion;
  o["updatedAtUnixMs"] = b.updatedAtUnixMs;
  o["identity"] = b.identity;
  o["player"] = b.player;
  o["platform"] = b.platform;
  o["snapshots"] = std::move(list);
  return o.dump(-1, ' ', false, ojson::error_handler_t::strict);
}

Result<CloudSnapshot> normalize_snapshot(CloudSnapshot s, std::string_view player, std::string_view platform) {
  if (text::trim_unicode(s.player) != player || upper_platform(s.platform) != upper_platform(platform))
    return fail("云端快照身份与请求不一致");
  if (s.ts == 0) return fail("云端快照时间戳无效");
  s.player = std::string(player);
  s.platform = upper_platform(platform);
  auto positive = [](std::optional<std::int64_t>& v) {
    if (v && *v <= 0) v.reset();
  };
  auto non_negative = [](std::optional<std::int64_t>& v) {
    if (v && *v < 0) v.reset();
  };
  positive(s.rankDiv);
  positive(s.level);
  non_negative(s.rankScore);
  non_negative(s.totalKills);
  non_negative(s.totalDamage);
  non_negative(s.totalWins);
  non_negative(s.ladderPos);
  return s;
}

std::string snapshot_key(const CloudSnapshot& s) {
  return fmt::format("{}@{}@{}", text::unicode_lower(s.player), s.platform, s.ts);
}

void sort_by_ts(std::vector<CloudSnapshot>& list) {
  std::stable_sort(list.begin(), list.end(),
                   [](const CloudSnapshot& a, const CloudSnapshot& b) { return a.ts < b.ts; });
}

Result<std::vector<CloudSnapshot>> snapshots_from_text(std::string_view text, std::string_view player,
                                                       std::string_view platform) {
  auto bundle = read_bundle(text);
  if (!bundle) return fail("云端快照数据格式无效：" + bundle.error());
  if (bundle->schemaVersion != 1) return fail("云同步数据版本不兼容");
  if (bundle->identity != identity_text(player, platform)) return fail("云端快照身份与请求不一致，已拒绝");
  if (text::trim_unicode(bundle->player) != player || upper_platform(bundle->platform) != upper_platform(platform))
    return fail("云端快照身份字段与请求不一致，已拒绝");
  if (bundle->snapshots.size() > kMaxSnapshots) return fail("云端快照数量超过上限");
  std::set<std::string> keys;
  std::vector<CloudSnapshot> out;
  for (auto& s : bundle->snapshots) {
    auto n = VARO_TRY(normalize_snapshot(std::move(s), player, platform));
    if (!keys.insert(snapshot_key(n)).second) return fail("云端快照存在重复记录");
    out.push_back(std::move(n));
  }
  sort_by_ts(out);
  return out;
}

}  // namespace varo::cloud_sync

namespace varo::settings_sync {

using ojson = nlohmann::ordered_json;
using sjson = nlohmann::json;

const std::vector<SyncedFile> SYNCED_FILES = {
    {"crosshair.json", {}},
    {"profiles.json", {"lastApplied"}},
    {"recorder.json", {"source", "microphoneDevice", "saveDir"}},
    {"replay.json", {"source", "microphoneDevice", "saveDir"}},
    {"streams.json", {"lastStatus", "sessions"}},
};
const std::vector<SyncedSwitch> SYNCED_SWITCHES = {
    {"log-upload-state.json", "sync.logUploadEnabled", "sync.logUploadChangedAtMs", "localAnswer", "clientId"},
    {"watchdog-state.json", "sync.watchdogEnabled"},
};

namespace detail {

const SyncedFile* synced_file(std::string_view name) {
  for (const auto& f : SYNCED_FILES)
    if (f.name == name) return &f;
  return nullptr;
}

std::string compact(const sjson& v) { return v.dump(-1, ' ', false, sjson::error_handler_t::strict); }

// Removes the file's machine-specific keys from a parsed object; true when the object changed.
bool strip_object(const SyncedFile& file, sjson& doc) {
  bool changed = false;
  for (auto key : file.machine_keys) changed |= doc.erase(std::string(key)) > 0;
  if (file.name == "profiles.json") {
    if (auto it = doc.find("profiles"); it != doc.end() && it->is_array())
      for (auto& p : *it)
        if (p.is_object()) changed |= p.erase("lastApplied") > 0;
  }
  return changed;
}

}  // namespace detail

using namespace detail;

ojson synced_file_names() {
  ojson out = ojson::array();
  for (const auto& f : SYNCED_FILES) out.push_back(std::string(f.name));
  return out;
}

std::string strip_machine_keys(std::string_view name, std::string_view text) {
  const auto* file = synced_file(name);
  if (!file || file->machine_keys.empty()) return std::string(text);
  auto doc = sjson::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::string(text);
  strip_object(*file, doc);
  try {
    return compact(doc);
  } catch (const std::exception&) {
    return std::string(text);
  }
}

std::string snapshot_text(const SettingsSnapshot& s) {
  ojson o = ojson::object();
  o["schemaVersion"] = s.schemaVersion;
  o["savedAt"] = s.savedAt;
  ojson files = ojson::object(), local = ojson::object();
  for (const auto& [k, v] : s.files) files[k] = v;  // std::map: ascending byte order
  for (const auto& [k, v] : s.local) local[k] = v;
  o["files"] = std::move(files);
  o["local"] = std::move(local);
  return o.dump(-1, ' ', false, ojson::error_handler_t::strict);
}

std::string largest_contributor(const std::map<std::string, std::string>& files) {
  if (files.empty()) return "localStorage 白名单项";
  const std::pair<const std::string, std::string>* best = nullptr;
  for (const auto& e : files)
    if (!best || e.second.size() >= best->second.size()) best = &e;  // ascending keys: the later wins a tie
  return fmt::format("{}（{} 字节）", best->first, best->second.size());
}

Result<SettingsSnapshot> parse_snapshot(std::string_view text) {
  auto doc = jsonutil::parse_strict(text);
  if (!doc) return fail("云端设置格式无法识别：" + doc.error());
  const auto& v = doc->value;
  const ojson* f[4] = {nullptr, nullptr, nullptr, nullptr};
  constexpr const char* names[4] = {"schemaVersion", "savedAt", "files", "local"};
  if (v.is_object()) {
    for (int i = 0; i < 4; ++i)
      if (auto it = v.find(names[i]); it != v.end()) f[i] = &*it;
  } else if (v.is_array() && v.size() <= 4) {
    for (std::size_t i = 0; i < v.size(); ++i) f[i] = &v[i];
  } else {
    return fail("云端设置格式无法识别：invalid type, expected a settings snapshot");
  }
  SettingsSnapshot s;
  s.schemaVersion = 0;
  if (f[0]) {
    auto n = jsonutil::read_u32(*f[0], doc->at("/schemaVersion"));
    if (!n) return fail("云端设置格式无法识别：" + n.error());
    s.schemaVersion = *n;
  }
  if (f[1]) {
    auto n = jsonutil::read_i64(*f[1], doc->at("/savedAt"));
    if (!n) return fail("云端设置格式无法识别：" + n.error());
    s.savedAt = *n;
  }
  for (int i = 2; i < 4; ++i) {
    if (!f[i]) continue;
    if (!f[i]->is_object())
      return fail(fmt::format("云端设置格式无法识别：`{}` must be an object of strings", names[i]));
    auto& into = i == 2 ? s.files : s.local;
    for (const auto& [k, val] : f[i]->items()) {
      if (!val.is_string()) return fail(fmt::format("云端设置格式无法识别：`{}.{}` must be a string", names[i], k));
      into[k] = val.get<std::string>();
    }
  }
  if (s.schemaVersion > SNAPSHOT_SCHEMA_VERSION)
    return fail(fmt::format(
        "云端设置由新版客户端保存（结构版本 {}），当前仅支持到 {}。本机设置未被修改，请升级客户端后再同步。",
        s.schemaVersion, SNAPSHOT_SCHEMA_VERSION));
  return s;
}

std::size_t count_synced_files(const std::map<std::string, std::string>& files) {
  return static_cast<std::size_t>(
      std::count_if(files.begin(), files.end(), [](const auto& e) { return synced_file(e.first); }));
}

std::optional<bool> parse_switch_text(std::string_view value) {
  auto t = text::trim_unicode(value);
  if (t == "true") return true;
  if (t == "false") return false;
  return std::nullopt;
}

bool merge_profiles(sjson& pulled, const sjson& current) {
  auto cur = current.find("profiles");
  auto pul = pulled.find("profiles");
  if (cur == current.end() || !cur->is_array() || pul == pulled.end() || !pul->is_array()) return false;
  std::map<std::string, const sjson*> index;
  for (const auto& p : *cur)
    if (p.is_object() && p.contains("id") && p["id"].is_string()) index[p["id"].get<std::string>()] = &p;
  bool carried = false;
  for (auto& p : *pul) {
    if (!p.is_object() || !p.contains("id") || !p["id"].is_string()) continue;
    auto it = index.find(p["id"].get<std::string>());
    if (it == index.end()) continue;
    if (auto la = it->second->find("lastApplied"); la != it->second->end()) {
      p["lastApplied"] = *la;
      carried = true;
    }
  }
  return carried;
}

}  // namespace varo::settings_sync
