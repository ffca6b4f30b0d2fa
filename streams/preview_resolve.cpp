#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/digest.hpp"
#include "core/http_status.hpp"
#include "core/ignore.hpp"
#include "core/test_seams.hpp"
#include "core/text.hpp"
#include "net/address_policy.hpp"
#include "net/http_client.hpp"
#include "streams/endpoints.hpp"
#include "streams/preview.hpp"
#include "streams/status.hpp"

namespace varo::stream_preview {

namespace {

using streams::endpoints;
using streams::kStreamUserAgent;

constexpr const char* kLog = "stream_preview";

net::ClientOptions upstream_options() {
  net::ClientOptions o;
  o.https_only = true;
  o.public_only = true;
  return o;
}

Result<net::ClientPtr> direct_client() {
  return net::shared_client(std::nullopt, kUpstreamTimeoutSecs, kStreamUserAgent, true, upstream_options());
}

// An address from a platform's answer that this program will fetch: https, and a host that can
// be public (names are checked again by address when connecting).
Status upstream_allowed(const std::string& url) {
  std::string_view rest(url);
  if (!rest.starts_with("https://")) return fail(fmt::format("播放地址不是 https 地址，已拒绝：{}", url));
  rest.remove_prefix(8);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (host.starts_with("[")) {
    host = host.substr(0, host.find(']') + 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  bool ok = net::host_may_be_public(host);
#ifdef VARO_TEST_BUILD
  if (!ok) ok = test_seams::host_mapped(text::ascii_lower(host));
#endif
  if (!ok) return fail(fmt::format("播放地址指向非公网主机，已拒绝：{}", url));
  return {};
}

std::string without_controls(std::string s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    auto step = text::decode_utf8(s, i);
    std::size_t len = step.len == 0 ? 1 : step.len;
    if (step.valid && (step.cp <= 0x1F || (step.cp >= 0x7F && step.cp <= 0x9F))) out.push_back(' ');
    else out.append(s, i, len);
    i += len;
  }
  return out;
}

std::string key_of(std::string_view platform, std::string_view room) { return fmt::format("{}:{}", platform, room); }

// ---- Douyin state ----

struct DouyinState {
  std::mutex cookie_mu;
  std::optional<std::string> cookie;
  std::mutex offline_mu;
  std::list<std::pair<std::string, std::uint64_t>> offline;  // oldest first
};

DouyinState& douyin() {
  static auto* s = new DouyinState();
  return *s;
}

void remember_douyin_offline(const std::string& key, std::uint64_t now) {
  std::lock_guard lock(douyin().offline_mu);
  auto& list = douyin().offline;
  std::erase_if(list, [&](const auto& e) { return e.first == key; });
  list.emplace_back(key, now);
  while (list.size() > kTableLimit) list.pop_front();
}

bool recently_offline(const std::string& key, std::uint64_t now) {
  std::lock_guard lock(douyin().offline_mu);
  for (const auto& [k, t] : douyin().offline)
    if (k == key) return t <= now && now - t < 60;
  return false;
}

std::optional<std::string> ttwid_pair(const net::Pairs& headers) {
  for (const auto& [name, value] : headers) {
    if (name != "set-cookie") continue;
    bool printable = true;
    for (unsigned char c : value)
      if (!((c >= 0x20 && c < 0x7F) || c == '\t')) printable = false;
    if (!printable) continue;
    std::string pair = value.substr(0, value.find(';'));
    if (pair.size() >= 6 && pair.starts_with("ttwid=")) return pair;
  }
  return std::nullopt;
}

runtime::Task<Result<std::string>> register_douyin_visitor_cookie() {
  auto client = direct_client();
  if (!client) co_return fail(client.error());
  json body = json::object();
  body["region"] = "cn";
  body["aid"] = 1768;
  body["needFid"] = false;
  body["service"] = endpoints().douyin_ttwid_service;
  body["migrate_info"] = json::object();
  body["migrate_info"]["ticket"] = "";
  body["migrate_info"]["source"] = "node";
  body["cbUrlProtocol"] = "https";
  body["union"] = true;
  net::HttpRequest request;
  request.url = endpoints().douyin_ttwid + "/ttwid/union/register/";
  request.json_body = std::move(body);
  request.max_body_bytes = kPlaylistLimit;
  request.bytes = true;
  auto answer = co_await (*client)->send(request);
  if (!answer) co_return fail(fmt::format("抖音 ttwid 注册请求失败：{}", answer.error().text()));
  auto pair = ttwid_pair(answer->headers);
  if (!pair) co_return fail("抖音 ttwid 注册响应缺少 Set-Cookie");
  std::lock_guard lock(douyin().cookie_mu);
  douyin().cookie = *pair;
  co_return *pair;
}

runtime::Task<Result<std::string>> fetch_douyin_room_enter(std::string url, std::string cookie) {
  auto client = direct_client();
  if (!client) co_return fail(client.error());
  net::HttpRequest request;
  request.url = std::move(url);
  request.headers.emplace_back("Cookie", std::move(cookie));
  request.max_body_bytes = kPlaylistLimit;
  auto answer = co_await (*client)->send(request);
  if (!answer) {
    const auto& e = answer.error();
    if (e.client && e.client->kind == net::ErrorKind::Body)
      co_return fail(fmt::format("抖音取流接口读体失败：{}", e.text()));
    co_return fail(fmt::format("抖音取流接口请求失败：{}", e.text()));
  }
  if (answer->status >= 400 && answer->status <= 599)
    co_return fail(fmt::format("抖音取流接口返回错误状态：{}", text::http_status_text(answer->status)));
  co_return std::move(answer->body);
}

runtime::Task<Result<ResolvedStream>> resolve_douyin(ResolveCache& cache, std::string room) {
  const std::string key = key_of("douyin", room);
  if (auto hit = cache.lookup(key, test_seams::unix_secs())) co_return *hit;
  if (recently_offline(key, test_seams::unix_secs())) co_return fail("抖音房间未开播或已结束");
  std::string url = endpoints().douyin_live +
                    "/webcast/room/web/enter/?aid=6383&app_name=douyin_web&live_id=1&device_platform=web&language=zh-CN"
                    "&browser_language=zh-CN&browser_platform=Win32&browser_name=Chrome&browser_version=126.0.0.0"
                    "&web_rid=" +
                    room;
  std::optional<std::string> cookie;
  {
    std::lock_guard lock(douyin().cookie_mu);
    cookie = douyin().cookie;
  }
  if (!cookie) {
    auto fresh = co_await register_douyin_visitor_cookie();
    if (!fresh) co_return fail(fresh.error());
    cookie = *fresh;
  }
  auto body = co_await fetch_douyin_room_enter(url, *cookie);
  if (!body) co_return fail(body.error());
  json root = json::parse(*body, nullptr, false);
  if (root.is_discarded()) {
    {
      std::lock_guard lock(douyin().cookie_mu);
      douyin().cookie.reset();
    }
    auto fresh = co_await register_douyin_visitor_cookie();
    if (!fresh) co_return fail(fresh.error());
    body = co_await fetch_douyin_room_enter(url, *fresh);
    if (!body) co_return fail(body.error());
    root = json::parse(*body, nullptr, false);
    if (root.is_discarded()) co_return fail("抖音取流接口返回的不是 JSON");
  }
  auto code = root.is_object() ? root.find("status_code") : root.end();
  if (!root.is_object() || code == root.end() || !code->is_number_integer() || code->get<std::int64_t>() != 0)
    co_return fail("抖音取流接口返回非 0 status_code");
  const json* room_record = nullptr;
  if (auto d = root.find("data"); d != root.end() && d->is_object())
    if (auto dd = d->find("data"); dd != d->end() && dd->is_array() && !dd->empty()) room_record = &(*dd)[0];
  if (!room_record) co_return fail("抖音取流接口未下发房间数据");
  auto status = room_record->is_object() ? room_record->find("status") : room_record->end();
  if (!room_record->is_object() || status == room_record->end() || !status->is_number_integer() ||
      status->get<std::int64_t>() != 2) {
    remember_douyin_offline(key, test_seams::unix_secs());
    co_return fail("抖音房间未开播或已结束");
  }
  const json* map = nullptr;
  if (auto s = room_record->find("stream_url"); s != room_record->end() && s->is_object())
    if (auto m = s->find("hls_pull_url_map"); m != s->end()) map = &*m;
  if (!map) co_return fail("抖音取流接口未下发 hls_pull_url_map（可能为加密/赛事房间）");
  auto playlist = pick_douyin_hls_url(*map);
  if (!playlist) co_return fail("抖音取流接口的画质档位均为空");
  if (auto ok = upstream_allowed(*playlist); !ok) co_return fail(ok.error());
  auto base = url_base(*playlist);
  if (!base) co_return fail("抖音播放地址缺少目录分隔符");
  const std::uint64_t now = test_seams::unix_secs();
  auto e = parse_expire(*playlist);
  ResolvedStream rs{*playlist, *base, e ? std::min(now + 1800, *e) : now + 1800};
  cache.store(key, rs);
  co_return rs;
}

runtime::Task<Result<ResolvedStream>> resolve_bilibili(ResolveCache& cache, std::string room) {
  const std::string key = key_of("bilibili", room);
  if (auto hit = cache.lookup(key, test_seams::unix_secs())) co_return *hit;
  auto answer = co_await fetch_preview_text(endpoints().bilibili_api + "/room/v1/Room/playUrl?cid=" + room +
                                            "&platform=h5&qn=80");
  if (!answer) co_return fail(answer.error());
  if (answer->status < 200 || answer->status > 299)
    co_return fail(fmt::format("B站取流接口返回 {}", text::http_status_text(answer->status)));
  json root = json::parse(answer->body, nullptr, false);
  if (root.is_discarded()) {
    std::string head(text::first_chars(text::lossy_utf8(answer->body), 120));
    auto message = without_controls(fmt::format("B站取流接口返回的不是 JSON（status={}，body 前 120 字节：{}）",
                                                text::http_status_text(answer->status), head));
    applog::log("warn", kLog, fmt::format("resolve 解析失败 room={}: {}", room, message));
    co_return fail(message);
  }
  auto code = root.is_object() ? root.find("code") : root.end();
  if (!root.is_object() || code == root.end() || !code->is_number_integer() || code->get<std::int64_t>() != 0)
    co_return fail("B站取流接口返回非 0 code");
  const json* url = nullptr;
  if (auto d = root.find("data"); d != root.end() && d->is_object())
    if (auto durl = d->find("durl"); durl != d->end() && durl->is_array() && !durl->empty() && (*durl)[0].is_object())
      if (auto u = (*durl)[0].find("url"); u != (*durl)[0].end() && u->is_string()) url = &*u;
  if (!url) co_return fail("B站取流接口未下发播放地址（加密/赛事房间或已下播）");
  std::string playlist = url->get<std::string>();
  if (auto ok = upstream_allowed(playlist); !ok) co_return fail(ok.error());
  auto base = url_base(playlist);
  if (!base) co_return fail("B站播放地址缺少目录分隔符");
  ResolvedStream rs{playlist, *base, test_seams::unix_secs() + 1500};
  cache.store(key, rs);
  co_return rs;
}

runtime::Task<Result<ResolvedStream>> resolve_douyu(ResolveCache& cache, std::string room) {
  const std::string key = key_of("douyu", room);
  if (auto hit = cache.lookup(key, test_seams::unix_secs())) co_return *hit;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(test_seams::wall_now().time_since_epoch()).count();
  if (ms < 0) co_return fail("系统时间不可用");
  const std::string time_text = std::to_string(ms);
  const std::string auth = digest::md5_hex(room + time_text);
  auto client = direct_client();
  if (!client) co_return fail(client.error());
  net::HttpRequest request;
  request.url = endpoints().douyu_web + "/lapi/live/hlsH5Preview/" + room;
  request.headers.emplace_back("rid", room);
  request.headers.emplace_back("time", time_text);
  request.headers.emplace_back("auth", auth);
  request.raw_body = fmt::format("rid={}&did={}", room, streams::douyu_device_id());
  request.raw_body_type = "application/x-www-form-urlencoded";
  request.max_body_bytes = kPlaylistLimit;
  request.bytes = true;
  auto answer = co_await (*client)->send(request);
  if (!answer) co_return fail(fmt::format("斗鱼预览接口请求失败：{}", answer.error().text()));
  if (answer->status >= 400 && answer->status <= 599)
    co_return fail(fmt::format("斗鱼预览接口返回错误状态：{}", text::http_status_text(answer->status)));
  json root = json::parse(answer->body, nullptr, false);
  if (root.is_discarded()) co_return fail("斗鱼预览接口返回的不是 JSON");
  auto error = root.is_object() ? root.find("error") : root.end();
  if (!root.is_object() || error == root.end() || !error->is_number_integer() || error->get<std::int64_t>() != 0) {
    std::string msg = "未知错误";
    if (root.is_object())
      if (auto m = root.find("msg"); m != root.end() && m->is_string()) msg = m->get<std::string>();
    co_return fail(fmt::format("斗鱼预览接口返回非 0 error：{}（未开播/不存在/风控）", msg));
  }
  auto data_string = [&](const char* name) -> std::optional<std::string> {
    auto d = root.find("data");
    if (d == root.end() || !d->is_object()) return std::nullopt;
    auto v = d->find(name);
    if (v == d->end() || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
  };
  auto rtmp_url = data_string("rtmp_url");
  if (!rtmp_url) co_return fail("斗鱼预览接口未下发 rtmp_url");
  auto rtmp_live = data_string("rtmp_live");
  if (!rtmp_live) co_return fail("斗鱼预览接口未下发 rtmp_live（未开播或加密房间）");
  std::string master = *rtmp_url;
  while (!master.empty() && master.back() == '/') master.pop_back();
  master += "/" + *rtmp_live;
  if (auto ok = upstream_allowed(master); !ok) co_return fail(ok.error());
  auto master_answer = co_await fetch_preview_text(master);
  if (!master_answer) co_return fail(master_answer.error());
  if (master_answer->status < 200 || master_answer->status > 299)
    co_return fail(fmt::format("斗鱼 master m3u8 返回 {}", text::http_status_text(master_answer->status)));
  std::optional<std::string> line;
  std::string_view rest = master_answer->body;
  while (!rest.empty() && !line) {
    auto nl = rest.find('\n');
    std::string_view l = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (l.ends_with('\r')) l.remove_suffix(1);
    std::string t = text::trim_ascii(l);
    if (!t.empty() && t[0] != '#') line = t;
  }
  if (!line) co_return fail("斗鱼 master m3u8 无子 playlist 条目");
  std::string variant;
  if (line->starts_with("http")) {
    variant = *line;
  } else {
    auto base = url_base(master);
    if (!base) co_return fail("斗鱼 master 地址缺少目录分隔符");
    variant = *base + *line;
  }
  if (auto ok = upstream_allowed(variant); !ok) co_return fail(ok.error());
  auto base = url_base(variant);
  if (!base) co_return fail("斗鱼子 m3u8 地址缺少目录分隔符");
  const std::uint64_t now = test_seams::unix_secs();
  auto tx = parse_tx_time(master);
  ResolvedStream rs{variant, *base, std::max(now + 10, tx ? std::min(now + 300, *tx) : now + 45)};
  cache.store(key, rs);
  co_return rs;
}

}  // namespace

// ---- cache ----

std::optional<ResolvedStream> ResolveCache::lookup(const std::string& key, std::uint64_t now) const {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end() || now >= it->second->second.expires_at) return std::nullopt;
  return it->second->second;
}

void ResolveCache::store(const std::string& key, ResolvedStream stream) {
  std::lock_guard lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    entries_.erase(it->second);
    index_.erase(it);
  }
  entries_.emplace_back(key, std::move(stream));
  index_[key] = std::prev(entries_.end());
  while (entries_.size() > kTableLimit) {
    index_.erase(entries_.front().first);
    entries_.pop_front();
  }
}

void ResolveCache::invalidate(const std::string& key) {
  std::lock_guard lock(mu_);
  if (auto it = index_.find(key); it != index_.end()) {
    entries_.erase(it->second);
    index_.erase(it);
  }
}

std::size_t ResolveCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// ---- resolving ----

runtime::Task<Result<ResolvedStream>> resolve_play_url(ResolveCache& cache, std::string platform, std::string room) {
  if (platform == "douyu") co_return co_await resolve_douyu(cache, std::move(room));
  if (platform == "bilibili") co_return co_await resolve_bilibili(cache, std::move(room));
  if (platform == "douyin") co_return co_await resolve_douyin(cache, std::move(room));
  co_return fail(fmt::format("不支持预览的平台 {}", platform));
}

runtime::Task<Result<ResolvedStream>> reresolve_play_url(ResolveCache& cache, std::string platform, std::string room) {
  cache.invalidate(key_of(platform, room));
  co_return co_await resolve_play_url(cache, std::move(platform), std::move(room));
}

runtime::Task<Result<RouteResponse>> fetch_preview_text(std::string url) {
  RouteRequest request;
  request.url = std::move(url);
  request.user_agent = kStreamUserAgent;
  request.timeout_secs = kUpstreamTimeoutSecs;
  request.max_body_bytes = kPlaylistLimit;
  request.compress = true;
  request.bytes = true;
  request.client_options = upstream_options();
  if (auto client = direct_client()) {
    auto direct = co_await fetch_on_route(*client, request);
    if (direct) co_return std::move(*direct);
  }
  auto routed = co_await fetch_via_routes(std::move(request));
  if (!routed) co_return fail(std::move(routed.error().message));
  co_return std::move(*routed);
}

runtime::Task<void> preview_warm_task(std::shared_ptr<ResolveCache> cache, std::string platform, std::string room) {
  auto resolved = co_await resolve_play_url(*cache, std::move(platform), std::move(room));
  if (!resolved) co_return;
  auto client = direct_client();
  if (!client) co_return;
  RouteRequest request;
  request.url = resolved->playlist_url;
  request.user_agent = kStreamUserAgent;
  request.timeout_secs = kUpstreamTimeoutSecs;
  request.max_body_bytes = kPlaylistLimit;
  request.bytes = true;
  ignore_failure(co_await fetch_on_route(*client, request), "streams",
                 "only warms the playlist's route; the player's own request reports a failure");
}

namespace testing {
void reset_douyin_state() {
  {
    std::lock_guard lock(douyin().cookie_mu);
    douyin().cookie.reset();
  }
  std::lock_guard lock(douyin().offline_mu);
  douyin().offline.clear();
}
}  // namespace testing

}  // namespace varo::stream_preview
