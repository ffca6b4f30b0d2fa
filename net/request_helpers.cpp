/*
 * Wraps the route fetch and the shared client in three ready-made requests with fixed settings.
 * Two of them go through the route list, while fetch_on_shared_client uses a client without a
 * proxy. Parameters are taken by value, so the coroutine owns its strings even if it starts or
 * resumes after the caller's are gone.
 */
#include "net/request_helpers.hpp"

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/http_status.hpp"

namespace varo {

namespace asio = boost::asio;

runtime::Task<Result<std::string>> fetch_data_source(std::string url, std::size_t max_body_bytes) {
  auto r = co_await fetch_via_routes_default(std::move(url), {}, kDesktopBrowserUserAgent, std::nullopt,
                                             kDataSourceTimeoutSecs, max_body_bytes);
  if (!r) co_return fail(std::move(r.error().message));
  // Any status but 200 is an error here, 204 and 206 included, so a caller that gets text knows it
  // came with a 200.
  if (r->status != 200) co_return fail(fmt::format("数据源请求失败（HTTP {}）", text::http_status_text(r->status)));
  co_return std::move(r->body);
}

runtime::Task<Result<RouteResponse>> fetch_on_shared_client(std::string url, std::string user_agent,
                                                            std::uint64_t timeout_secs, std::size_t max_body_bytes) {
  // No proxy in the key means the direct route only. Calls with the same user agent and time-out
  // share one client.
  auto client = net::shared_client(std::nullopt, timeout_secs, std::move(user_agent), true);
  if (!client) co_return fail(std::move(client.error()));
  RouteRequest request;
  request.url = std::move(url);
  request.max_body_bytes = max_body_bytes;
  // `client` and `request` live in the coroutine frame and so outlast the awaited transfer. The
  // status is not checked here; callers read it from the response.
  auto r = co_await fetch_on_route(*client, request);
  if (!r) co_return fail(std::move(r.error().detail));
  co_return std::move(*r);
}

runtime::Task<std::expected<RouteResponse, RouteFailure>> fetch_via_relay(std::string key, QueryPairs pairs,
                                                                          std::string relay_url,
                                                                          std::chrono::milliseconds start_delay) {
  // A zero or negative delay starts at once. The wait comes before the request is built, so it
  // does not use up the request's own time limit.
  if (start_delay.count() > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, start_delay);
    co_await timer.async_wait(asio::use_awaitable);
  }
  QueryPairs query{{"auth", std::move(key)}};
  for (auto& p : pairs) query.push_back(std::move(p));
  RouteRequest request;
  request.url = std::move(relay_url);
  request.user_agent = kProgramUserAgent;
  request.query = std::move(query);
  request.timeout_secs = kRelayTimeoutSecs;
  request.max_body_bytes = kRelayMaxBodyBytes;
  // The user's key rides in the query: the relay is reached over https only, redirects included.
  request.client_options.https_only = true;
  co_return co_await fetch_via_routes(std::move(request));
}

}  // namespace varo
