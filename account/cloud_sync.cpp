#include "account/cloud_sync.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "account/api_client.hpp"
#include "core/applog.hpp"
#include "core/digest.hpp"
#include "core/http_status.hpp"
#include "core/json_strict.hpp"
#include "core/net_access.hpp"
#include "core/net_exchange.hpp"
#include "core/text.hpp"

namespace varo::cloud_sync {

using ojson = nlohmann::ordered_json;

namespace {

constexpr const char* kTarget = "varo_vodorez_lib::cloud_sync";
constexpr std::chrono::milliseconds kAttemptLimit{12000};

void log(std::string_view level, const std::string& message) {
  applog::log(level, applog::short_target(kTarget), message);
}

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
    "player", "platform", "ts", "rankName", "rankDiv", "rankScore", "rankScoreKnown", "rankImg",
    "level", "legend", "totalKills", "totalDamage", "totalWins", "rankedSeason", "ladderPos", "source"};
constexpr std::string_view kBundleFields[] = {"schemaVersion", "updatedAtUnixMs", "identity", "player", "platform", "snapshots"};

Result<const ojson*> required(const std::vector<const ojson*>& f, std::size_t i, std::span<const std::string_view> names) {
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

std::string upper_platform(std::string_view platform) { return text::unicode_upper(text::trim_unicode(platform)); }

}  // namespace

std::string identity_text(std::string_view player, std::string_view platform) {
  return std::string(player) + "@" + upper_platform(platform);
}

std::string identity_hash(std::string_view player, std::string_view platform) {
  // The pull and push key the document by the trimmed player; the hash must be made of the same.
  return digest::sha256_hex(identity_text(text::trim_unicode(player), platform)).substr(0, 16);
}

Status check_identity_hash(std::string_view hash) {
  if (hash.size() != 16 || !std::all_of(hash.begin(), hash.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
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
  std::stable_sort(list.begin(), list.end(), [](const CloudSnapshot& a, const CloudSnapshot& b) { return a.ts < b.ts; });
}

std::string document_url(std::string_view hash) {
  return fmt::format("{}/{}/snapshots.json", fmt::format("https://{}/sync", account::kApiHost), hash);
}

namespace {

struct CloudRoute {
  std::optional<std::string> proxy;
  std::string label;
};

runtime::Task<std::vector<CloudRoute>> routes() {
  std::vector<CloudRoute> out;
  for (auto& proxy : co_await net_access::proxy_candidates())
    if (proxy) out.push_back(CloudRoute{std::move(proxy), "代理"});
  out.insert(out.begin(), CloudRoute{std::nullopt, out.empty() ? "网络" : "直连"});
  co_return out;
}

net_access::Exchange request_for(std::string method, std::string url, const CloudRoute& route) {
  net_access::Exchange ex;
  ex.method = std::move(method);
  ex.url = std::move(url);
  ex.proxy = route.proxy;
  // One limit for the whole attempt: connecting counts against it too.
  ex.connect_timeout = kAttemptLimit;
  ex.total_timeout = kAttemptLimit;
  ex.max_body_bytes = kMaxDocumentBytes;
  return ex;
}

// Whether a 404's body is the store's own answer (a JSON object) rather than a portal's page.
bool store_not_found(std::string_view body) {
  auto v = ojson::parse(body, nullptr, false);
  return !v.is_discarded() && v.is_object();
}

// The document's text, none when the store has no document, or the last route's failure.
runtime::Task<Result<std::optional<std::string>>> fetch_bundle_text(std::string url) {
  const auto list = co_await routes();
  const auto n = list.size();
  std::string last;
  for (std::size_t i = 0; i < n; ++i) {
    auto reply = co_await net_access::exchange(request_for("GET", url, list[i]));
    if (!reply) {
      const auto& e = reply.error();
      switch (e.fault) {
        case net_access::ExchangeFault::Build: last = "客户端初始化失败：" + e.text; continue;
        case net_access::ExchangeFault::TooLarge: co_return fail("云端快照数据过大，拒绝加载");
        case net_access::ExchangeFault::Body: last = "读取响应失败：" + e.text; continue;
        default: last = fmt::format("{}通道失败：{}", list[i].label, e.text); continue;
      }
    }
    if (reply->status == 404 && store_not_found(reply->body)) co_return std::optional<std::string>();
    if (reply->status != 200) {
      last = fmt::format("云端快照请求失败（HTTP {}）", text::http_status_text(reply->status));
      continue;
    }
    auto body = text::lossy_utf8(reply->body);
    if (body.size() > kMaxDocumentBytes) co_return fail("云端快照数据过大，拒绝加载");
    log("debug", fmt::format("云端拉取成功（通道 {}/{}，{} 字节）", i + 1, n, body.size()));
    co_return std::optional<std::string>(std::move(body));
  }
  log("warn", fmt::format("云端拉取全部通道失败：{}", last));
  co_return fail(last);
}

}  // namespace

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

runtime::Task<Result<std::vector<CloudSnapshot>>> pull(std::string hash, std::string player, std::string platform) {
  if (auto ok = check_identity_hash(hash); !ok) co_return fail(ok.error());
  const std::string who(text::trim_unicode(player));
  if (who.empty()) co_return fail("玩家标识不能为空");
  const std::string where(text::trim_unicode(platform));
  auto fetched = co_await fetch_bundle_text(document_url(hash));
  if (!fetched) co_return fail("自托管：" + fetched.error());
  if (!*fetched) co_return std::vector<CloudSnapshot>();
  auto list = snapshots_from_text(**fetched, who, where);
  if (!list) co_return fail(list.error());
  log("debug", fmt::format("战绩快照已拉取：{} 条（{} / {}）", list->size(), who, where));
  co_return std::move(*list);
}

runtime::Task<Status> push(std::string hash, std::string player, std::string platform, std::vector<CloudSnapshot> snapshots) {
  if (auto ok = check_identity_hash(hash); !ok) co_return fail(ok.error());
  const std::string who(text::trim_unicode(player));
  if (who.empty()) co_return fail("玩家标识不能为空");
  const std::string where = upper_platform(platform);
  if (snapshots.size() > kMaxSnapshots) co_return fail("快照数量超过云端上限");
  std::set<std::string> keys;
  std::vector<CloudSnapshot> list;
  for (auto& s : snapshots) {
    auto n = normalize_snapshot(std::move(s), who, where);
    if (!n) co_return fail(n.error());
    if (!keys.insert(snapshot_key(*n)).second) co_return fail("快照存在重复记录");
    list.push_back(std::move(*n));
  }
  sort_by_ts(list);
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) co_return fail("读取系统时间失败：系统时间早于 1970 年");
  CloudBundle b;
  b.updatedAtUnixMs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  b.identity = identity_text(who, where);
  b.player = who;
  b.platform = where;
  b.snapshots = std::move(list);
  std::string body;
  try {
    body = write_bundle(b);
  } catch (const std::exception& e) {
    co_return fail(fmt::format("序列化云端快照失败：{}", e.what()));
  }
  if (body.size() > kMaxDocumentBytes) co_return fail("云端快照数据过大，拒绝上传");
  const auto url = document_url(hash);
  const auto list_of_routes = co_await routes();
  const auto n = list_of_routes.size();
  std::string last;
  for (std::size_t i = 0; i < n; ++i) {
    auto ex = request_for("PUT", url, list_of_routes[i]);
    ex.headers.emplace_back("content-type", "application/json");
    ex.body = body;
    ex.max_body_bytes = 65536;
    auto reply = co_await net_access::exchange(std::move(ex));
    if (!reply) {
      const auto& e = reply.error();
      last = e.fault == net_access::ExchangeFault::Build ? "客户端初始化失败：" + e.text
                                                         : fmt::format("{}通道失败：{}", list_of_routes[i].label, e.text);
      continue;
    }
    if (reply->status < 200 || reply->status > 299) {
      last = fmt::format("上传失败：HTTP {}", text::http_status_text(reply->status));
      log("debug", fmt::format("云端上传通道 {}/{} 返回 HTTP {}", i + 1, n, text::http_status_text(reply->status)));
      continue;
    }
    log("debug", fmt::format("云端上传成功（通道 {}/{}，{}）", i + 1, n, i == 0 ? "直连" : "代理"));
    log("info", fmt::format("战绩快照已上传：{} 条（{} / {}，{} 字节）", b.snapshots.size(), who, where, body.size()));
    co_return Status{};
  }
  log("warn", fmt::format("云端上传全部通道失败：{}", last));
  co_return fail(last);
}

}  // namespace varo::cloud_sync
