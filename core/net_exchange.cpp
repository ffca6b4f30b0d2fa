#include "core/net_exchange.hpp"

#include <memory>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

namespace varo::net_access {

namespace {
std::mutex g_mu;
std::shared_ptr<const ExchangeServices>& current() {
  static auto* s = new std::shared_ptr<const ExchangeServices>(std::make_shared<const ExchangeServices>());
  return *s;
}
std::shared_ptr<const ExchangeServices> snapshot() {
  std::lock_guard lk(g_mu);
  return current();
}
}  // namespace

void install_exchange(ExchangeServices services) {
  auto next = std::make_shared<const ExchangeServices>(std::move(services));
  std::lock_guard lk(g_mu);
  current() = std::move(next);
}

runtime::Task<ExchangeResult> exchange(Exchange request) {
  auto s = snapshot();
  if (!s->exchange) co_return std::unexpected(ExchangeError{ExchangeFault::Build, "网络模块未就绪"});
  co_return co_await s->exchange(std::move(request));
}

std::string describe_network_failure(const std::vector<std::string>& failures, std::size_t routes_tried) {
  auto s = snapshot();
  if (s->describe_failure) return s->describe_failure(failures, routes_tried);
  return failures.empty() ? std::string("未知网络错误") : failures.back();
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

}  // namespace varo::net_access
