#include "news/stats_api.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/applog.hpp"
#include "core/error_detail.hpp"
#include "core/text.hpp"
#include "net/proxy.hpp"
#include "net/request_helpers.hpp"
#include "news/endpoints.hpp"
#include "news/stats_text.hpp"

namespace varo::news {

namespace {
namespace asio = boost::asio;
using json = nlohmann::ordered_json;
using namespace asio::experimental::awaitable_operators;

constexpr std::uint64_t kTimeoutSecs = 5;
constexpr std::size_t kMaxBody = 8'388'608;

bool looks_like_page(std::string_view body) {
  const auto t = text::trim_unicode(body);
  return t.starts_with('<');
}

// The two channels hand their outcome over through `done`: each writes its slot, then sends its
// index, so the receiver sees the slot complete.
struct Race {
  using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;
  using Stop = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  explicit Race(const asio::any_io_executor& ex) : done(ex, 2), stop_direct(ex, 1), stop_relay(ex, 1) {}
  Done done;
  Stop stop_direct, stop_relay;
  ChannelOutcome direct, relay;
};

RouteRequest api_get(std::string url, QueryPairs query) {
  RouteRequest r;
  r.url = std::move(url);
  r.user_agent = kProgramUserAgent;
  r.query = std::move(query);
  r.timeout_secs = kTimeoutSecs;
  r.max_body_bytes = kMaxBody;
  // The key is in the query: never over plain http, redirects included.
  r.client_options.https_only = true;
  return r;
}

runtime::Task<void> run_direct(std::shared_ptr<Race> race, RouteRequest request) {
  ChannelOutcome out = ChannelFailed{"请求已取消", std::nullopt, false};
  try {
    auto v = co_await (fetch_via_routes(std::move(request)) || race->stop_direct.async_receive(asio::use_awaitable));
    if (v.index() == 0) out = classify_fetch_outcome(std::move(std::get<0>(v)));
  } catch (const std::exception& e) {
    out = ChannelFailed{text::with_detail("直连请求异常结束", e.what()), std::nullopt, false};
  }
  race->direct = std::move(out);
  race->done.try_send(boost::system::error_code{}, 0);
}

runtime::Task<void> run_relay(std::shared_ptr<Race> race, std::string key, QueryPairs pairs, std::string url,
                              std::chrono::milliseconds head_start) {
  ChannelOutcome out;
  try {
    auto v = co_await (stats_relay_task(std::move(key), std::move(pairs), std::move(url), head_start) ||
                       race->stop_relay.async_receive(asio::use_awaitable));
    out = v.index() == 0 ? classify_fetch_outcome(std::move(std::get<0>(v)))
                         : ChannelOutcome{ChannelFailed{"中转任务异常结束：任务已取消", std::nullopt, false}};
  } catch (const std::exception& e) {
    out = ChannelFailed{text::with_detail("中转任务异常结束", e.what()), std::nullopt, false};
  }
  race->relay = std::move(out);
  race->done.try_send(boost::system::error_code{}, 1);
}

bool decisive_direct(const ChannelOutcome& d) {
  if (std::holds_alternative<ChannelJson>(d)) return true;
  if (auto h = std::get_if<ChannelHttp>(&d)) return h->status != 200;
  if (auto f = std::get_if<ChannelFailed>(&d)) return !f->all_transport;
  return false;
}
}  // namespace

ChannelOutcome classify_fetch_outcome(std::expected<RouteResponse, RouteFailure> result) {
  if (!result)
    return ChannelFailed{std::move(result.error().message), std::move(result.error().first_error),
                         result.error().transport_only};
  if (result->status == 200) {
    try {
      return ChannelJson{json::parse(result->body)};
    } catch (const json::exception&) {
    }
  }
  return ChannelHttp{result->status, std::move(result->body)};
}

Result<json> stats_api_interpret(std::uint16_t status, std::string_view body) {
  if (status == 200) {
    try {
      return json::parse(body);
    } catch (const json::exception& e) {
      return fail(text::with_detail("响应解析失败：", e.what()));
    }
  }
  if (status == 401) return fail("API Key 无效或未授权，请检查后重试");
  if (status == 429) return fail("请求过于频繁，请稍后再试（API 限流约 5 次/秒）");
  std::string text = fmt::format("请求失败（HTTP {}）：{}", status, body_snippet(body));
  if (body.find("low priority search service") != std::string_view::npos ||
      body.find("err origin lookup") != std::string_view::npos)
    text += "；名字解析服务降级";
  return fail(std::move(text));
}

Combined combine_outcomes(const std::string& endpoint, const std::string& key, ChannelOutcome D, ChannelOutcome R,
                          const std::optional<std::string>& accelerator) {
  const bool d_none = std::holds_alternative<ChannelNone>(D), r_none = std::holds_alternative<ChannelNone>(R);
  auto* dj = std::get_if<ChannelJson>(&D);
  auto* dh = std::get_if<ChannelHttp>(&D);
  auto* df = std::get_if<ChannelFailed>(&D);
  auto* rj = std::get_if<ChannelJson>(&R);
  auto* rh = std::get_if<ChannelHttp>(&R);

  Combined c{fail(std::string()), std::nullopt};
  int rule = 0;
  if (d_none && rj) {
    c.result = std::move(rj->value), rule = 1;
  } else if (dj) {
    c.result = std::move(dj->value), rule = 2;
  } else if (dh && dh->status != 200) {
    c.result = stats_api_interpret(dh->status, dh->body), rule = 3;
  } else if (r_none && dh) {
    c.result = stats_api_interpret(200, dh->body), rule = 4;
  } else if ((r_none && df) || (df && !df->all_transport)) {
    c.result = fail(df->message), rule = 5;
  } else if (rj) {
    c.result = std::move(rj->value), rule = 7;
  } else if (rh && rh->status != 200) {
    c.result = fail(fmt::format("中转通道返回 HTTP {}：{}", rh->status, body_snippet(rh->body))), rule = 8;
  } else {
    std::string detail;
    if (df) detail = df->cause ? text::error_chain_text({df->cause->text}) : "连接失败";
    else if (dh) detail = looks_like_page(dh->body) ? "直连返回了疑似拦截页的非 JSON 内容" : "直连返回了非 JSON 内容";
    else detail = "连接失败";
    const std::string hint =
        accelerator
            ? fmt::format(
                  "；检测到{}正在运行，疑似全局/TUN 模式拦截了全部流量。请尝试：① 在加速器中关闭「全局/系统代理」模式或将工具箱加入直连白名单；② 在设置页「网络」中填写本机代理地址（如 http://127.0.0.1:7897）；③ 暂时关闭加速器后重试",
                  *accelerator)
            : std::string("；请检查网络连接，或在设置页「网络」中填写本机代理地址后重试");
    c.result = fail(fmt::format("直连与中转通道均无法获得有效响应：{}{}", body_snippet(hide_key(detail, key)), hint));
    rule = 9;
  }

  if (!c.result) {
    c.result = fail(hide_key(c.result.error(), key));
    const std::string chain = df && df->cause ? text::error_chain_text({df->cause->text}) : std::string();
    c.log = {"error",
             hide_key(fmt::format("[mozambique] {} 请求失败：{}；成因链：{}", endpoint, c.result.error(), chain), key)};
  } else if (rule == 1) {
    c.log = {"info", fmt::format("[mozambique] {} 中转先于直连返回，经中转成功", endpoint)};
  } else if (rule == 7 && dh) {
    c.log = {"info", fmt::format("[mozambique] {} 直连 200 但响应体非 JSON{}，经中转通道成功", endpoint,
                                 looks_like_page(dh->body) ? "（疑似拦截页）" : "")};
  } else if (rule == 7 && df) {
    c.log = {"info", fmt::format("[mozambique] {} 直连失败，经中转通道成功", endpoint)};
  }
  return c;
}

std::chrono::milliseconds relay_head_start() {
  return net::running_accelerator() ? std::chrono::milliseconds(400) : std::chrono::milliseconds(1500);
}

runtime::Task<Result<json>> stats_api_call(std::string endpoint, QueryPairs pairs, std::string key) {
  const auto& ep = endpoints();
  if (text::trim_unicode(key).empty())
    co_return fail(fmt::format("未设置 API Key。请在「设置」中填写（免费注册：{}）", ep.stats_signup));
  QueryPairs query{{"auth", key}};
  for (const auto& p : pairs) query.push_back(p);
  const std::string direct_url = ep.stats_api + "/" + endpoint;

  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>(ex);
  const bool with_relay = !text::trim_ascii(ep.stats_relay).empty();
  if (with_relay)
    asio::co_spawn(ex, run_relay(race, key, pairs, ep.stats_relay + "/" + endpoint, relay_head_start()),
                   asio::detached);
  asio::co_spawn(ex, run_direct(race, api_get(direct_url, std::move(query))), asio::detached);

  bool got_direct = false, got_relay = false;
  // Waits for the next channel to finish; false when the race ended without it.
  auto receive = [&]() -> runtime::Task<int> {
    auto [ec, which] = co_await race->done.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return -1;
    (which == 0 ? got_direct : got_relay) = true;
    co_return which;
  };
  ChannelOutcome D, R;
  const int first = co_await receive();
  // Both ready at once: the direct answer is taken first.
  if (first == 1 && race->done.ready()) co_await receive();
  if (got_direct) {
    D = std::move(race->direct);
    if (with_relay) {
      if (decisive_direct(D)) {
        race->stop_relay.try_send(boost::system::error_code{});
      } else {
        if (!got_relay) co_await receive();
        R = std::move(race->relay);
      }
    }
  } else {
    R = std::move(race->relay);
    if (std::holds_alternative<ChannelJson>(R) && endpoint != "bridge") {
      race->stop_direct.try_send(boost::system::error_code{});
    } else {
      co_await receive();
      D = std::move(race->direct);
    }
  }
  auto combined = combine_outcomes(endpoint, key, std::move(D), std::move(R), net::running_accelerator());
  if (combined.log) applog::log(combined.log->first, "net", combined.log->second);
  co_return std::move(combined.result);
}

runtime::Task<Result<json>> stats_api_lookup_uid(std::string key, std::string uid, std::string platform) {
  co_return co_await stats_api_call(
      "bridge", two_pairs("uid", std::move(uid), "platform", stats_api_platform(platform)), std::move(key));
}

QueryPairs two_pairs(std::string n1, std::string v1, std::string n2, std::string v2) {
  return {{std::move(n1), std::move(v1)}, {std::move(n2), std::move(v2)}};
}

runtime::Task<Result<RouteResponse>> fetch_via_routes_plain(std::string url, QueryPairs headers, std::string user_agent,
                                                            std::optional<QueryPairs> query, std::uint64_t timeout_secs,
                                                            std::size_t max_body_bytes) {
  auto r = co_await fetch_via_routes_task(std::move(url), std::move(headers), std::move(user_agent), std::move(query),
                                          timeout_secs, max_body_bytes);
  if (!r) co_return fail(std::move(r.error().message));
  co_return std::move(*r);
}

}  // namespace varo::news
