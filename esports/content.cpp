#include "esports/content.hpp"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <span>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/async.hpp"
#include "core/atomic_file.hpp"
#include "core/digest.hpp"
#include "core/error_detail.hpp"
#include "core/http_status.hpp"
#include "core/join.hpp"
#include "core/json_strict.hpp"
#include "core/json_util.hpp"
#include "core/paths.hpp"
#include "core/state_file.hpp"
#include "core/text.hpp"
#include "esports/calendar.hpp"
#include "net/http_client.hpp"
#include "net/proxy.hpp"
#include "net/request_helpers.hpp"

namespace varo::algs {

namespace {

using ojson = nlohmann::ordered_json;
namespace fs = std::filesystem;
constexpr const char* kLogTarget = "algs-content";

Result<std::vector<const ojson*>> record_values(const jsonutil::StrictDoc& doc, std::span<const char* const> keys,
                                                std::string_view record) {
  std::vector<const ojson*> out(keys.size(), nullptr);
  const ojson& v = doc.value;
  if (v.is_object()) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto it = v.find(keys[i]);
      if (it == v.end()) return fail(fmt::format("missing field `{}`{}", keys[i], doc.at("")));
      out[i] = &*it;
    }
    return out;
  }
  if (v.is_array()) {
    if (v.size() < keys.size())
      return fail(fmt::format("invalid length {}, expected struct {} with {} elements{}", v.size(), record, keys.size(),
                              doc.at("")));
    if (v.size() > keys.size())
      return fail(fmt::format("trailing characters{}", doc.at("/" + std::to_string(keys.size()))));
    for (std::size_t i = 0; i < keys.size(); ++i) out[i] = &v[i];
    return out;
  }
  return fail(fmt::format("invalid type: {}, expected struct {}{}", jsonutil::describe_found(v), record, doc.at("")));
}

Result<std::uint64_t> read_u64(const ojson& v, const std::string& where) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer())
    return fail(fmt::format("invalid value: {}, expected u64{}", jsonutil::describe_found(v), where));
  return fail(fmt::format("invalid type: {}, expected u64{}", jsonutil::describe_found(v), where));
}

std::string pointer_at(const jsonutil::StrictDoc& doc, const char* key, std::size_t index) {
  return doc.value.is_array() ? doc.at("/" + std::to_string(index)) : doc.at(std::string("/") + key);
}

bool is_lower_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// SemVer: numeric identifiers without leading zeros, pre-release identifiers of [0-9A-Za-z-].
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

bool numeric(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<std::uint64_t> core_number(std::string_view s) {
  if (!numeric(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
  return std::stoull(std::string(s));
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

bool identifiers_ok(std::string_view s, bool pre) {
  for (auto id : split(s, '.')) {
    if (id.empty()) return false;
    for (char c : id)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    if (pre && numeric(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

std::optional<Version> parse_version(std::string_view s) {
  if (auto plus = s.find('+'); plus != std::string_view::npos) {
    if (!identifiers_ok(s.substr(plus + 1), false)) return std::nullopt;
    s = s.substr(0, plus);
  }
  std::string_view pre;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    pre = s.substr(dash + 1);
    if (!identifiers_ok(pre, true)) return std::nullopt;
    s = s.substr(0, dash);
  }
  auto parts = split(s, '.');
  if (parts.size() != 3) return std::nullopt;
  Version v;
  auto a = core_number(parts[0]), b = core_number(parts[1]), c = core_number(parts[2]);
  if (!a || !b || !c) return std::nullopt;
  v.major = *a;
  v.minor = *b;
  v.patch = *c;
  if (!pre.empty())
    for (auto id : split(pre, '.')) v.pre.emplace_back(id);
  return v;
}

int compare_identifier(const std::string& a, const std::string& b) {
  const bool na = numeric(a), nb = numeric(b);
  if (na && nb) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a < b ? -1 : (a > b ? 1 : 0);
  }
  if (na != nb) return na ? -1 : 1;
  return a < b ? -1 : (a > b ? 1 : 0);
}

// One process-wide lock, holders served in arrival order: Notify keeps its waiters in order and
// its one permit is the free lock.
class SyncLock {
 public:
  SyncLock() { notify_.notify_one(); }
  runtime::Task<void> lock() { co_await notify_.wait(); }
  void unlock() { notify_.notify_one(); }

 private:
  async::Notify notify_;
};

SyncLock& sync_lock() {
  static auto* lock = new SyncLock();
  return *lock;
}

struct Unlock {
  ~Unlock() { sync_lock().unlock(); }
};

ojson sync_result(std::string_view status, std::uint64_t revision, const nlohmann::json* payload,
                  std::optional<std::string> error) {
  ojson r = ojson::object();
  r["status"] = status;
  r["revision"] = revision;
  r["payload"] = payload ? ojson::parse(payload->dump()) : ojson(nullptr);
  r["error"] = error ? ojson(*error) : ojson(nullptr);
  return r;
}

std::string system_text(int err) { return text::errno_text(err); }

}  // namespace

Result<AlgsContentManifest> read_manifest(std::string_view text) {
  auto doc = VARO_TRY(jsonutil::parse_strict(text));
  static constexpr const char* kKeys[] = {"protocolVersion", "resource",   "revision",      "publishedAt",
                                          "schemaVersion",   "payloadUrl", "payloadSha256", "minAppVersion"};
  auto v = VARO_TRY(record_values(doc, kKeys, "AlgsContentManifest"));
  AlgsContentManifest m;
  m.protocol_version = VARO_TRY(jsonutil::read_u32(*v[0], pointer_at(doc, kKeys[0], 0)));
  m.resource = VARO_TRY(jsonutil::read_string(*v[1], pointer_at(doc, kKeys[1], 1)));
  m.revision = VARO_TRY(read_u64(*v[2], pointer_at(doc, kKeys[2], 2)));
  m.published_at = VARO_TRY(jsonutil::read_string(*v[3], pointer_at(doc, kKeys[3], 3)));
  m.schema_version = VARO_TRY(jsonutil::read_u32(*v[4], pointer_at(doc, kKeys[4], 4)));
  m.payload_url = VARO_TRY(jsonutil::read_string(*v[5], pointer_at(doc, kKeys[5], 5)));
  m.payload_sha256 = VARO_TRY(jsonutil::read_string(*v[6], pointer_at(doc, kKeys[6], 6)));
  m.min_app_version = VARO_TRY(jsonutil::read_string(*v[7], pointer_at(doc, kKeys[7], 7)));
  return m;
}

bool is_semver(std::string_view text) { return parse_version(text).has_value(); }

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto x = parse_version(a), y = parse_version(b);
  if (!x || !y) return std::nullopt;
  for (auto [p, q] : {std::pair{x->major, y->major}, std::pair{x->minor, y->minor}, std::pair{x->patch, y->patch}})
    if (p != q) return p < q ? -1 : 1;
  if (x->pre.empty() != y->pre.empty()) return x->pre.empty() ? 1 : -1;
  for (std::size_t i = 0; i < std::min(x->pre.size(), y->pre.size()); ++i)
    if (int c = compare_identifier(x->pre[i], y->pre[i]); c != 0) return c;
  if (x->pre.size() != y->pre.size()) return x->pre.size() < y->pre.size() ? -1 : 1;
  return 0;
}

runtime::Task<Result<std::string>> fetch_content(std::string url, std::size_t cap) {
  auto proxy = net::custom_proxy();
  const bool custom = proxy.has_value();
  // Without a custom proxy the pack takes the proxy the environment or the desktop names, as a
  // browser on this machine would; where that is the only way out, the direct route never answers.
  if (!custom) {
    try {
      proxy = co_await join::on_blocking_pool([] { return net::system_proxy(); });
    } catch (const std::exception&) {
      proxy.reset();  // a failed detection only means the direct route
    }
  }
  net::ClientOptions options;
  // The pack is taken as the feed server serves it, so it must come over TLS, redirects included.
  options.https_only = true;
  auto client = net::build_client(proxy, kContentTimeoutSecs, kProgramUserAgent, false, options);
  if (!client) co_return fail(client.error());
  if (custom && !(*client)->proxy()) co_return fail(fmt::format("代理配置无效：无法识别的代理地址 {}", *proxy));
  net::HttpRequest req;
  req.url = std::move(url);
  req.max_body_bytes = cap;
  // The digest is of the bytes as sent; decoding by a charset would change them.
  req.bytes = true;
  auto sent = co_await (*client)->send(req);
  if (!sent) {
    if (sent.error().too_large) co_return fail("内容包超过大小上限");
    if (sent.error().client && sent.error().client->kind == net::ErrorKind::Body)
      co_return fail("读取内容包失败：" + sent.error().text());
    co_return fail("内容下载失败：" + sent.error().text());
  }
  if (sent->status != 200)
    co_return fail(fmt::format("内容下载被拒绝（HTTP {}）", text::http_status_text(sent->status)));
  if (sent->body.size() > cap) co_return fail("内容包超过大小上限");
  if (!text::is_valid_utf8(sent->body)) co_return fail("内容包不是 UTF-8 JSON");
  co_return std::move(sent->body);
}

Result<fs::path> content_cache_path() {
  auto dir = paths::app_roaming_dir();
  if (!dir) return fail("无法定位应用数据目录：未设置 APPDATA 或 XDG 配置目录");
  return *dir / kContentCacheFile;
}

std::string content_cache_text(const AlgsContentCache& cache) {
  return fmt::format("{{\"revision\":{},\"publishedAt\":{},\"payload\":{}}}", cache.revision,
                     nlohmann::json(cache.published_at).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                     cache.payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// A calendar payload of a few seasons is far below this.
const state_file::Kind kContentCacheKind{kContentCacheFile, "赛历缓存", "algs-content", 8u << 20};

Result<AlgsContentCache> read_content_cache(const fs::path& path) {
  auto file = state_file::read(kContentCacheKind, path);
  if (file.outcome == state_file::Read::Outcome::Missing) return fail("读取赛历缓存失败：" + system_text(ENOENT));
  if (!file.has_text()) return fail(text::with_detail("读取赛历缓存失败：" + file.why, file.detail));
  const std::string raw = std::move(file.text);
  if (!text::is_valid_utf8(raw)) return fail("读取赛历缓存失败：文件内容不是有效的 UTF-8");
  auto doc = jsonutil::parse_strict(raw);
  if (!doc) return fail("赛历缓存格式无效：" + doc.error());
  static constexpr const char* kKeys[] = {"revision", "publishedAt", "payload"};
  auto v = record_values(*doc, kKeys, "AlgsContentCache");
  if (!v) return fail("赛历缓存格式无效：" + v.error());
  AlgsContentCache c;
  auto revision = read_u64(*(*v)[0], pointer_at(*doc, kKeys[0], 0));
  if (!revision) return fail("赛历缓存格式无效：" + revision.error());
  auto published = jsonutil::read_string(*(*v)[1], pointer_at(*doc, kKeys[1], 1));
  if (!published) return fail("赛历缓存格式无效：" + published.error());
  c.revision = *revision;
  c.published_at = std::move(*published);
  c.payload = nlohmann::json::parse((*v)[2]->dump());
  VARO_TRY(parse_calendar_payload(c.payload.dump()));
  if (c.revision == 0) return fail("赛历缓存 revision 无效");
  return c;
}

Status write_content_cache(const fs::path& path, const AlgsContentCache& cache) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return fail("赛历缓存目录不可用");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail("创建赛历缓存目录失败：" + text::error_code_text(ec));
  atomic_file::TempNames names{[](const std::string& name, long long ms, long pid) {
                                 return fmt::format("{}.{}.{}.tmp", name, pid, ms * 1'000'000);
                               },
                               [](const std::string& name, long long ms, long pid) {
                                 return fmt::format("{}.{}.{}.prev.tmp", name, pid, ms * 1'000'000);
                               }};
  // The working file removes itself unless it took the cache's name, so a failed write leaves
  // nothing behind and the previous pack stays readable.
  auto working = atomic_file::WorkingFile::create(parent, path.filename().string(), names, 0644);
  if (!working) return fail("写入赛历缓存失败：" + working.error());
  const std::string bytes = content_cache_text(cache);
  auto data = std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  if (auto w = working->write_all(data, true); !w) return fail("写入赛历缓存失败：" + w.error());
  if (auto r = working->rename_onto(path); !r) return fail("提交赛历缓存失败：" + r.error());
  return {};
}

runtime::Task<Result<ojson>> sync_content_pack() {
  co_await sync_lock().lock();
  Unlock unlock;
  auto path = content_cache_path();
  if (!path) co_return fail(path.error());
  std::optional<AlgsContentCache> cache;
  if (auto c = read_content_cache(*path)) cache = std::move(*c);

  auto manifest_text = co_await fetch_content(feed_base() + "/content/algs-calendar/manifest.json", kManifestCapBytes);
  if (!manifest_text)
    co_return sync_result("unavailable", cache ? cache->revision : 0, cache ? &cache->payload : nullptr,
                          manifest_text.error());
  auto manifest = read_manifest(*manifest_text);
  if (!manifest) co_return fail("内容清单格式无效：" + manifest.error());
  const auto& m = *manifest;

  auto refuse = [&m](std::string text) -> Result<ojson> {
    applog::log("warn", kLogTarget,
                fmt::format("清单校验拒绝：{}；revision={}，minAppVersion={}，url={}", text, m.revision,
                            m.min_app_version, m.payload_url));
    return fail(std::move(text));
  };
  if (m.protocol_version != 1 || m.resource != "algs-calendar" || m.schema_version != 2)
    co_return refuse("内容清单协议不匹配");
  if (m.revision == 0 || m.published_at.empty() || !is_lower_hex64(m.payload_sha256))
    co_return refuse("内容清单 revision 或摘要无效");
  if (!is_semver(m.min_app_version)) co_return refuse("清单要求的应用版本无效");
  if (*compare_versions(kAppVersion, m.min_app_version) < 0) co_return refuse("内容包需要更新应用");
  auto url = resolve_payload_url(m.payload_url);
  if (!url) co_return refuse(url.error());
  const std::string expected_path = fmt::format("/content/algs-calendar/{}.json", m.revision);
  const std::string path_part = url->starts_with(feed_base()) ? url->substr(feed_base().size()) : url_path(*url);
  if (path_part != expected_path) co_return refuse("内容包路径与 revision 不匹配");

  if (cache && cache->revision >= m.revision)
    co_return sync_result("current", cache->revision, &cache->payload, std::nullopt);

  applog::log("info", kLogTarget, fmt::format("开始下载内容包：{}", *url));
  auto payload = co_await fetch_content(*url, kPayloadCapBytes);
  if (!payload) co_return fail(payload.error());
  if (digest::sha256_hex(*payload) != m.payload_sha256) co_return fail("内容包 SHA-256 与清单不一致");
  auto doc = parse_calendar_payload(*payload);
  if (!doc) {
    applog::log("warn", kLogTarget, fmt::format("内容包 schema 拒绝：{}", doc.error()));
    co_return fail(doc.error());
  }
  AlgsContentCache fresh{m.revision, m.published_at, calendar_sorted_value(*doc)};
  if (auto w = write_content_cache(*path, fresh); !w) {
    applog::log("warn", kLogTarget, fmt::format("内容缓存写入失败：{}；path={}", w.error(), paths::display(*path)));
    co_return fail(w.error());
  }
  applog::log("info", kLogTarget, fmt::format("内容包已应用：revision={}", m.revision));
  co_return sync_result("updated", m.revision, &fresh.payload, std::nullopt);
}

runtime::Task<Result<std::string>> load_calendar_feed() {
  std::string kept;
  for (const char* source : {"/windows/algs-calendar.json", "/live/algs-calendar.json"}) {
    auto body = co_await fetch_data_source(feed_base() + source, kPayloadCapBytes);
    if (!body) {
      kept = body.error();
      continue;
    }
    if (body->size() > kPayloadCapBytes) {
      kept = "ALGS 赛历数据过大，拒绝加载";
      continue;
    }
    auto doc = parse_calendar_payload(*body);
    if (!doc) {
      kept = doc.error();
      continue;
    }
    co_return write_calendar_payload(*doc).dump(-1, ' ', false, ojson::error_handler_t::replace);
  }
  co_return fail(kept);
}

}  // namespace varo::algs
