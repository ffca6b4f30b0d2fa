#include "net/exchange.hpp"

#include <algorithm>
#include <memory>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/http_client.hpp"

namespace varo::net {

namespace {

#ifdef VARO_TEST_BUILD
struct Scripts {
  std::mutex mu;
  std::shared_ptr<const testing::ExchangeScript> exchange;
  std::shared_ptr<const testing::StatusScript> status;
};
Scripts& scripts() {
  static auto* s = new Scripts();
  return *s;
}
#endif

runtime::Task<ExchangeResult> run_exchange(Exchange ex) {
  const auto total_secs = static_cast<std::uint64_t>((ex.total_timeout.count() + 999) / 1000);
  // A client of its own for every exchange: nothing is shared with another attempt.
  auto client = build_client(ex.proxy, std::max<std::uint64_t>(total_secs, 1), std::string(), false);
  if (!client) co_return std::unexpected(ExchangeError{ExchangeFault::Build, client.error()});
  HttpRequest req;
  req.url = std::move(ex.url);
  req.method = std::move(ex.method);
  // The headers go out in the caller's order, Content-Type included (the client would add its own
  // after them).
  for (auto& [name, value] : ex.headers) req.headers.emplace_back(name, value);
  req.raw_body = std::move(ex.body);
  req.max_body_bytes = ex.max_body_bytes;
  req.connect_timeout_ms = static_cast<std::uint64_t>(ex.connect_timeout.count());
  req.pin = std::move(ex.pin);
  req.ca_file = std::move(ex.ca_file);
  req.follow_redirects = false;
  req.fresh_connection = true;
  req.exact_headers = true;
  req.bytes = true;
  auto sent = co_await (*client)->send(req);
  if (sent) co_return ExchangeReply{sent->status, std::move(sent->body)};
  const auto& err = sent.error();
  if (err.too_large) co_return std::unexpected(ExchangeError{ExchangeFault::TooLarge, err.text()});
  const ClientError& ce = *err.client;
  ExchangeFault fault = ExchangeFault::Request;
  if (!ce.connected) {
    fault = ExchangeFault::Connect;
  } else if (ce.kind == ErrorKind::Body) {
    fault = ExchangeFault::Body;
  }
  co_return std::unexpected(ExchangeError{fault, ce.text});
}

runtime::Task<Result<std::uint16_t>> run_get_status(std::string url, std::uint64_t timeout_secs,
                                                    std::string user_agent) {
  auto client = shared_client(std::nullopt, timeout_secs, std::move(user_agent), false);
  if (!client) co_return fail(client.error());
  HttpRequest req;
  req.url = std::move(url);
  // The body is not wanted; the limit keeps a misbehaving server from filling memory.
  req.max_body_bytes = 1 << 20;
  auto resp = co_await (*client)->send(req);
  if (!resp) co_return fail(resp.error().text());
  co_return resp->status;
}

}  // namespace

runtime::Task<ExchangeResult> exchange(Exchange request) {
#ifdef VARO_TEST_BUILD
  std::shared_ptr<const testing::ExchangeScript> script;
  {
    std::lock_guard lk(scripts().mu);
    script = scripts().exchange;
  }
  if (script && *script) co_return co_await (*script)(std::move(request));
#endif
  co_return co_await run_exchange(std::move(request));
}

runtime::Task<Result<std::uint16_t>> get_status(std::string url, std::uint64_t timeout_secs, std::string user_agent) {
#ifdef VARO_TEST_BUILD
  std::shared_ptr<const testing::StatusScript> script;
  {
    std::lock_guard lk(scripts().mu);
    script = scripts().status;
  }
  if (script && *script) co_return co_await (*script)(std::move(url), timeout_secs, std::move(user_agent));
#endif
  co_return co_await run_get_status(std::move(url), timeout_secs, std::move(user_agent));
}

runtime::Task<bool> connects_within(boost::asio::ip::tcp::endpoint endpoint, std::chrono::milliseconds limit) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  asio::steady_timer timer(ex, limit);
  bool connected = false;
  try {
    auto r = co_await (socket.async_connect(endpoint, asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
    connected = r.index() == 0;
  } catch (const std::exception&) {
    connected = false;
  }
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return connected;
}

#ifdef VARO_TEST_BUILD
namespace testing {
void script_exchanges(ExchangeScript script) {
  auto next = std::make_shared<const ExchangeScript>(std::move(script));
  std::lock_guard lk(scripts().mu);
  scripts().exchange = std::move(next);
}
void script_status(StatusScript script) {
  auto next = std::make_shared<const StatusScript>(std::move(script));
  std::lock_guard lk(scripts().mu);
  scripts().status = std::move(next);
}
}  // namespace testing
#endif

}  // namespace varo::net
