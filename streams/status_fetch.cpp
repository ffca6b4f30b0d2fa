#include "streams/status_fetch.hpp"

#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/ignore.hpp"
#include "core/test_seams.hpp"
#include "core/text.hpp"
#include "net/http_client.hpp"
#include "net/proxy.hpp"
#include "net/route_fetch.hpp"
#include "streams/cache.hpp"
#include "streams/endpoints.hpp"

namespace varo::streams {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t kTimeoutSecs = 10;
constexpr std::size_t kBodyLimit = 262'144;
constexpr auto kDouyinBudget = std::chrono::seconds(25);

RouteRequest platform_request(std::string url, QueryPairs headers) {
  RouteRequest r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.user_agent = kStreamUserAgent;
  r.timeout_secs = kTimeoutSecs;
  r.max_body_bytes = kBodyLimit;
  r.compress = true;
  return r;
}

StreamStatusResult answer_to_result(std::string_view platform, std::string key,
                                    const std::expected<RouteResponse, RouteFailure>& answer) {
  if (!answer) return unknown_result(std::move(key), network_failure_reason(answer.error().message));
  if (answer->status == 404 && platform == "douyu") {
    auto r = unknown_result(std::move(key), "斗鱼未找到该房间，请检查房间号");
    r.deterministic = true;
    return r;
  }
  if (answer->status >= 200 && answer->status <= 299)
    return interpret_status_body(platform, std::move(key), answer->body);
  return unknown_result(std::move(key), fmt::format("接口返回 HTTP {}", answer->status));
}

runtime::Task<void> complete_bilibili_anchor(const std::string& room_id, StreamStatusResult& result) {
  if (result.anchor && result.avatar) co_return;
  const auto& e = endpoints();
  QueryPairs headers;
  headers.emplace_back("Referer", e.bilibili_site);
  auto request = platform_request(e.bilibili_api + "/live_user/v1/UserInfo/get_anchor_in_room?roomid=" + room_id,
                                  std::move(headers));
  auto answer = co_await fetch_via_routes(std::move(request));
  if (!answer || answer->status < 200 || answer->status > 299) co_return;
  json root = json::parse(answer->body, nullptr, false);
  if (root.is_discarded() || !root.is_object()) co_return;
  auto code = root.find("code");
  if (code == root.end() || lenient_int(&*code) != 0) co_return;
  auto data = root.find("data");
  if (data == root.end() || !data->is_object()) co_return;
  auto info = data->find("info");
  if (info == data->end() || !info->is_object()) co_return;
  auto field = [&](const char* name) -> const json* {
    auto it = info->find(name);
    return it == info->end() ? nullptr : &*it;
  };
  if (!result.anchor) result.anchor = text_member(field("uname"));
  if (!result.avatar) result.avatar = secure_address(text_member(field("face")));
}

// Douyin's room interface answers only a client that carries the live site's session cookies:
// one such client per route, kept for the run (at most 64 routes, the oldest out).
class DouyinStatusClients {
 public:
  net::ClientPtr find(const std::optional<std::string>& route) {
    std::lock_guard lock(mu_);
    for (const auto& [r, c] : clients_)
      if (r == route) return c;
    return nullptr;
  }
  void put(const std::optional<std::string>& route, net::ClientPtr client) {
    std::lock_guard lock(mu_);
    std::erase_if(clients_, [&](const auto& e) { return e.first == route; });
    clients_.emplace_back(route, std::move(client));
    while (clients_.size() > kRouteClientLimit) clients_.pop_front();
  }

 private:
  static constexpr std::size_t kRouteClientLimit = 64;
  std::mutex mu_;
  std::deque<std::pair<std::optional<std::string>, net::ClientPtr>> clients_;  // oldest first
};

DouyinStatusClients& douyin_clients() {
  static auto* c = new DouyinStatusClients();
  return *c;
}

runtime::Task<StreamStatusResult> fetch_douyin_status(std::string room_id, std::string key) {
  const auto start = test_seams::steady_now();
  const auto routes = co_await net::proxy_candidates();
  const auto& e = endpoints();
  for (const auto& route : routes) {
    if (test_seams::steady_now() - start >= kDouyinBudget) break;
    net::ClientPtr client = douyin_clients().find(route.proxy);
    if (!client) {
      net::ClientOptions options;
      options.cookie_store = true;
      auto built = net::build_client(route.proxy, kTimeoutSecs, kStreamUserAgent, true, options);
      if (!built) continue;
      client = *built;
      douyin_clients().put(route.proxy, client);
    }
    // Only for the session cookies the site sets; the page itself is not read.
    net::HttpRequest root;
    root.url = e.douyin_live + "/";
    root.max_body_bytes = 4 * 1024 * 1024;
    ignore_failure(co_await client->send(root), "streams",
                   "only for the site's session cookies: the next request says what failed");
    net::HttpRequest enter;
    enter.url = e.douyin_live +
                "/webcast/room/web/enter/?aid=6383&app_name=douyin_web&device_platform=web&browser_language=zh-CN"
                "&browser_platform=Win32&browser_name=Chrome&browser_version=126.0.0.0&web_rid=" +
                room_id;
    enter.max_body_bytes = kBodyLimit;
    auto answer = co_await client->send(enter);
    if (!answer || answer->status < 200 || answer->status > 299) continue;
    if (text::trim_unicode(answer->body).empty()) continue;
    auto result = interpret_douyin_body(key, answer->body);
    if (result.state == "live" || result.state == "offline") co_return result;
  }
  co_return unknown_result(std::move(key), "抖音本次未返回可判定的数据（会话 Cookie 被风控或网络不可达）");
}

}  // namespace

std::string network_failure_reason(std::string_view failure) {
  std::string t(failure);
  if (auto p = t.find("；"); p != std::string::npos) t.resize(p);
  if (auto p = t.find("（"); p != std::string::npos) t.resize(p);
  t = std::string(text::trim_unicode(t));
  if (auto colon = t.find("："); colon != std::string::npos) {
    std::string_view label = std::string_view(t).substr(0, colon);
    if (label.starts_with("代理(") || label == "代理")
      t = "代理通道：" + t.substr(colon + std::string_view("：").size());
  }
  t = std::string(text::trim_unicode(t));
  if (t.empty()) return "网络请求失败";
  return clip_reason(t, 80);
}

runtime::Task<StreamStatusResult> fetch_room_status(std::string platform, std::string room_id, std::string key) {
  const auto& e = endpoints();
  if (platform == "douyin") co_return co_await fetch_douyin_status(std::move(room_id), std::move(key));
  RouteRequest request;
  if (platform == "twitch") {
    QueryPairs headers;
    headers.emplace_back("Client-Id", twitch_client_id());
    request = platform_request(e.twitch_gql, std::move(headers));
    json body = json::object();
    body["query"] =
        "query($login: String!) { user(login: $login) { id displayName login profileImageURL(width: 150) stream { id "
        "title viewersCount game { displayName } previewImageURL } } }";
    body["variables"] = json::object();
    body["variables"]["login"] = room_id;
    request.json_body = std::move(body);
  } else if (platform == "bilibili") {
    QueryPairs headers;
    headers.emplace_back("Referer", e.bilibili_site);
    request = platform_request(e.bilibili_api + "/room/v1/Room/get_info?room_id=" + room_id, std::move(headers));
  } else if (platform == "douyu") {
    request = platform_request(e.douyu_open_api + "/api/RoomApi/room/" + room_id, {});
  } else if (platform == "huya") {
    request = platform_request(e.huya + "/cache.php?m=Live&do=profileRoom&roomid=" + room_id, {});
  } else {
    co_return interpret_status_body(platform, std::move(key), "");
  }
  auto answer = co_await fetch_via_routes(std::move(request));
  auto result = answer_to_result(platform, std::move(key), answer);
  if (platform == "bilibili") co_await complete_bilibili_anchor(room_id, result);
  co_return result;
}

// ---- the batch ----

namespace {

std::optional<std::string> validate(const StreamQuery& q) {
  static const std::set<std::string, std::less<>> kPlatforms = {"bilibili", "douyu", "douyin", "huya", "twitch"};
  if (!kPlatforms.contains(q.platform)) return fmt::format("不支持的直播平台：{}", q.platform);
  const auto& id = q.room_id;
  if (id.empty() || id.size() > 40) return std::string("房间标识长度不合法");
  if (id.front() == '.' || id.front() == '~' || id.find("..") != std::string::npos)
    return std::string("房间标识格式不合法");
  for (unsigned char c : id)
    if (!(std::isalnum(c) && c < 0x80) && c != '_' && c != '-') return fmt::format("房间标识含非法字符：{}", id);
  return std::nullopt;
}

struct BatchWork {
  std::vector<StreamQuery> queries;
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  std::vector<StreamStatusResult> fetched;
};

runtime::Task<void> fetch_worker(std::shared_ptr<BatchWork> work) {
  for (;;) {
    std::size_t i = work->next.fetch_add(1);
    if (i >= work->queries.size()) co_return;
    const auto& q = work->queries[i];
    auto result = co_await fetch_room_status(q.platform, q.room_id, fmt::format("{}:{}", q.platform, q.room_id));
    write_cache_entry(result);
    emit_status_updated(result);
    std::lock_guard lock(work->mu);
    work->fetched.push_back(std::move(result));
  }
}

}  // namespace

runtime::Task<Result<json>> stream_status_batch(std::vector<StreamQuery> queries, bool force) {
  if (queries.empty()) co_return fail("检测列表为空");
  if (queries.size() > kMaxQueries)
    co_return fail(fmt::format("一次最多检测 {} 个直播间，当前 {} 个", kMaxQueries, queries.size()));
  std::set<std::string> seen;
  json output = json::array();
  auto work = std::make_shared<BatchWork>();
  for (auto& q : queries) {
    if (auto error = validate(q)) co_return fail(std::move(*error));
    std::string key = fmt::format("{}:{}", q.platform, q.room_id);
    if (!seen.insert(key).second) continue;
    if (!force) {
      if (auto entry = read_cache_entry(key)) {
        const std::uint64_t now = test_seams::unix_secs();
        const std::uint64_t age = entry->fetched_at > now ? 0 : now - entry->fetched_at;
        const std::uint64_t window = entry->result.deterministic ? 600 : 120;
        if (age <= window) {
          entry->result.from_cache = true;
          emit_status_updated(entry->result);
          output.push_back(to_ui_json(entry->result));
          continue;
        }
      }
    }
    work->queries.push_back(std::move(q));
  }
  if (!work->queries.empty()) {
    const std::size_t workers = std::min(kMaxFetchesInFlight, work->queries.size());
    auto ex = co_await asio::this_coro::executor;
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    auto done = std::make_shared<Channel>(ex, workers);
    for (std::size_t i = 0; i < workers; ++i)
      asio::co_spawn(ex, fetch_worker(work),
                     [done](std::exception_ptr) { done->try_send(boost::system::error_code{}); });
    for (std::size_t i = 0; i < workers; ++i) co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(work->mu);
    for (const auto& r : work->fetched) output.push_back(to_ui_json(r));
  }
  co_return output;
}

}  // namespace varo::streams
