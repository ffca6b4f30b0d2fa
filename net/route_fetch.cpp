#include "net/route_fetch.hpp"

#include <array>
#include <memory>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

namespace varo {

namespace asio = boost::asio;
using net::ClientPtr;
using net::ErrorKind;

namespace {

constexpr std::array<std::string_view, 7> kSecretMarkers = {
    "auth=", "token=", "key=", "apikey=", "password=", "secret=", "sig="};

bool url_char(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F;
}

// "scheme://user:password@host" -> "scheme://user:***@host", for every URL in the text.
std::string mask_credentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    auto sep = text.find("://", pos);
    if (sep == std::string_view::npos) break;
    size_t start = sep + 3;
    size_t end = start;
    while (end < text.size() && url_char(text[end]) && text[end] != '/' && text[end] != '?' && text[end] != '#') ++end;
    auto authority = text.substr(start, end - start);
    auto at = authority.rfind('@');
    auto colon = at == std::string_view::npos ? std::string_view::npos : authority.substr(0, at).find(':');
    out.append(text.substr(pos, start - pos));
    if (colon != std::string_view::npos) {
      out.append(authority.substr(0, colon + 1));
      out.append("***");
      out.append(authority.substr(at));
    } else {
      out.append(authority);
    }
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

std::string mask_parameters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (true) {
    size_t best = std::string_view::npos;
    std::string_view marker;
    for (auto m : kSecretMarkers) {
      auto p = text.find(m);
      if (p < best) {
        best = p;
        marker = m;
      }
    }
    if (best == std::string_view::npos) break;
    out.append(text.substr(0, best));
    const bool at_boundary = best == 0 || std::string_view("&;=?_").find(text[best - 1]) != std::string_view::npos;
    out.append(marker);
    text = text.substr(best + marker.size());
    if (at_boundary) {
      out.append("***");
      // The value ends at the next '&'; also where a URL cannot go on (white space, non-ASCII
      // text), so the words after a quoted URL stay readable.
      size_t end = 0;
      while (end < text.size() && text[end] != '&' && url_char(text[end])) ++end;
      text = text.substr(end);
    }
  }
  out.append(text);
  return out;
}

bool retryable(ErrorKind kind, bool has_body) {
  // A request with a body may already have been acted on unless the connection never came up.
  if (has_body) return kind == ErrorKind::Connect;
  return kind == ErrorKind::Connect || kind == ErrorKind::Timeout || kind == ErrorKind::Body;
}

// What one fetch_via_routes call keeps while it runs.
struct Failures {
  std::vector<std::string> texts;
  std::optional<net::ClientError> first_error;
  std::size_t client_build_failures = 0;
  bool blocked = false;
  bool all_client_errors = true;

  void record(std::string text, const std::optional<net::ClientError>& client) {
    texts.push_back(std::move(text));
    if (client) {
      if (!first_error) first_error = client;
    } else {
      all_client_errors = false;
    }
  }

  RouteFailure finish(std::size_t routes) const {
    RouteFailure f;
    f.message = net::describe_network_failure(texts, routes);
    f.first_error = first_error;
    f.transport_only = !texts.empty() && client_build_failures == 0 && !blocked && all_client_errors;
    return f;
  }
};

using Outcome = std::expected<RouteResponse, RouteError>;

// Records a finished attempt; gives the response when it is the answer.
std::optional<RouteResponse> consider(Failures& failures, const RouteRequest& request, const std::string& label,
                                      Outcome outcome) {
  if (!outcome) {
    failures.record(fmt::format("{}：{}", label, outcome.error().detail), outcome.error().client);
    return std::nullopt;
  }
  if (request.is_blocked_page && request.is_blocked_page(outcome->status, outcome->body)) {
    failures.blocked = true;
    failures.record(fmt::format("{}：响应被拦截（WAF/反爬页）", label), std::nullopt);
    return std::nullopt;
  }
  return std::move(*outcome);
}

// Cancels the attempts still running when the race ends, however it ends.
struct Race {
  asio::strand<asio::any_io_executor> strand;
  std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
  std::shared_ptr<std::vector<bool>> done;  // touched only on the strand

  ~Race() {
    asio::post(strand, [signals = signals, done = done] {
      for (std::size_t i = 0; i < signals.size(); ++i)
        if (!(*done)[i]) signals[i]->emit(asio::cancellation_type::terminal);
    });
  }
};

runtime::Task<Outcome> attempt(ClientPtr client, std::shared_ptr<const RouteRequest> request) {
  co_return co_await fetch_on_route(std::move(client), *request);
}

}  // namespace

std::string mask_url_secrets(std::string_view text) { return mask_parameters(mask_credentials(text)); }

std::string route_label(const std::vector<Route>& routes, std::size_t index) {
  if (index == 0 || index >= routes.size() || routes[index].is_direct()) return routes.size() < 2 ? "网络" : "直连";
  return fmt::format("代理({})", mask_credentials(*routes[index].proxy));
}

namespace net {

std::string describe_network_failure(const std::vector<std::string>& failures, std::size_t routes_tried) {
  std::string text = failures.empty() ? "未知网络错误" : failures.back();
  if (routes_tried >= 2) text = fmt::format("{}（共尝试 {} 条通道均失败）", text, routes_tried);
  if (auto accel = running_accelerator()) {
    text += fmt::format(
        "；检测到{}正在运行：它可能劫持了非游戏流量。请尝试：① 在加速器设置中关闭「全局/系统代理」或将工具箱加入直连白名单；"
        "② 在设置页「网络」中填写本机代理地址（如 http://127.0.0.1:7897）；③ 直接关闭加速器后重试",
        *accel);
  } else {
    text += "；请检查网络连接。若开启过加速器/代理，建议切换节点或关闭后重试；也可以在设置页「网络」中手动填写代理地址";
  }
  return mask_url_secrets(text);
}

}  // namespace net

runtime::Task<std::expected<RouteResponse, net::SendError>> send_on_route(const net::Client& client,
                                                                          const RouteRequest& request) {
  net::HttpRequest http;
  http.url = request.url;
  if (request.query) http.query = *request.query;
  http.headers = request.headers;
  http.json_body = request.json_body;
  http.max_body_bytes = request.max_body_bytes;
  http.bytes = request.bytes;
  co_return co_await client.send(http);
}

runtime::Task<std::expected<RouteResponse, RouteError>> fetch_on_route(ClientPtr client, const RouteRequest& request) {
  auto first = co_await send_on_route(*client, request);
  if (first) co_return std::move(*first);
  const auto& err = first.error();
  if (err.client && err.client->kind == ErrorKind::Aborted)
    co_return std::unexpected(RouteError{err.text(), err.client});
  if (!err.client || !retryable(err.client->kind, request.json_body.has_value()))
    co_return std::unexpected(RouteError{fmt::format("请求失败：{}", err.text()), err.client});
  asio::steady_timer timer(co_await asio::this_coro::executor, net::kRetryDelay);
  co_await timer.async_wait(asio::use_awaitable);
  auto second = co_await send_on_route(*client, request);
  if (second) co_return std::move(*second);
  co_return std::unexpected(
      RouteError{fmt::format("请求失败：{}（重试仍失败）", second.error().text()), second.error().client});
}

runtime::Task<std::expected<RouteResponse, RouteFailure>> fetch_via_routes(RouteRequest request) {
  const auto routes = co_await net::proxy_candidates();
  auto req = std::make_shared<const RouteRequest>(std::move(request));
  Failures failures;

  auto client_for = [&](std::size_t i) -> std::optional<ClientPtr> {
    auto c =
        net::shared_client(routes[i].proxy, req->timeout_secs, req->user_agent, req->compress, req->client_options);
    if (c) return *c;
    failures.record(fmt::format("{}：{}", route_label(routes, i), c.error()), std::nullopt);
    ++failures.client_build_failures;
    return std::nullopt;
  };

  // A request with a body goes route by route so that it is never sent twice at once.
  if (req->one_at_a_time || req->json_body) {
    for (std::size_t i = 0; i < routes.size(); ++i) {
      auto client = client_for(i);
      if (!client) continue;
      auto outcome = co_await fetch_on_route(*client, *req);
      if (auto answer = consider(failures, *req, route_label(routes, i), std::move(outcome)))
        co_return std::move(*answer);
    }
    co_return std::unexpected(failures.finish(routes.size()));
  }

  std::vector<std::pair<std::size_t, ClientPtr>> attempts;
  for (std::size_t i = 0; i < routes.size(); ++i)
    if (auto client = client_for(i)) attempts.emplace_back(i, *client);
  if (attempts.empty()) co_return std::unexpected(failures.finish(routes.size()));

  auto ex = co_await asio::this_coro::executor;
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t, Outcome)>;
  auto channel = std::make_shared<Channel>(ex, attempts.size());
  Race race{asio::make_strand(ex), {}, std::make_shared<std::vector<bool>>(attempts.size(), false)};
  for (std::size_t k = 0; k < attempts.size(); ++k) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    race.signals.push_back(signal);
    auto client = attempts[k].second;
    asio::co_spawn(race.strand, attempt(client, req),
                   // The signal lives until its attempt has ended: its slot is in use until then.
                   asio::bind_cancellation_slot(
                       signal->slot(), [signal, channel, done = race.done, k](std::exception_ptr e, Outcome o) {
                         (*done)[k] = true;
                         if (e) o = std::unexpected(RouteError{"请求失败：内部错误", std::nullopt});
                         channel->try_send(boost::system::error_code{}, k, std::move(o));
                       }));
  }
  for (std::size_t left = attempts.size(); left > 0; --left) {
    auto [ec, k, outcome] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    const auto index = attempts[k].first;
    if (auto answer = consider(failures, *req, route_label(routes, index), std::move(outcome)))
      co_return std::move(*answer);
  }
  co_return std::unexpected(failures.finish(routes.size()));
}

namespace {
RouteRequest plain_get(std::string url, QueryPairs headers, std::string user_agent, std::optional<QueryPairs> query,
                       std::uint64_t timeout_secs, std::size_t max_body_bytes, bool compress) {
  RouteRequest r;
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.user_agent = std::move(user_agent);
  r.query = std::move(query);
  r.timeout_secs = timeout_secs;
  r.max_body_bytes = max_body_bytes;
  r.compress = compress;
  return r;
}
}  // namespace

runtime::Task<std::expected<RouteResponse, RouteFailure>> fetch_via_routes_task(std::string url, QueryPairs headers,
                                                                                std::string user_agent,
                                                                                std::optional<QueryPairs> query,
                                                                                std::uint64_t timeout_secs,
                                                                                std::size_t max_body_bytes) {
  co_return co_await fetch_via_routes(plain_get(std::move(url), std::move(headers), std::move(user_agent),
                                                std::move(query), timeout_secs, max_body_bytes, false));
}

runtime::Task<std::expected<RouteResponse, RouteFailureText>> fetch_via_routes_default(
    std::string url, QueryPairs headers, std::string user_agent, std::optional<QueryPairs> query,
    std::uint64_t timeout_secs, std::size_t max_body_bytes) {
  auto result = co_await fetch_via_routes(plain_get(std::move(url), std::move(headers), std::move(user_agent),
                                                    std::move(query), timeout_secs, max_body_bytes, true));
  if (result) co_return std::move(*result);
  co_return std::unexpected(RouteFailureText{std::move(result.error().message), result.error().transport_only});
}

}  // namespace varo
