#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "core/applog.hpp"
#include "core/ignore.hpp"
#include "share/server/http.hpp"
#include "share/server/serve.hpp"
#include "share/server/signalling.hpp"

namespace varo::share::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* kModule = "varo_vodorez_lib::share::server";

std::string peer_label(const tcp::socket& s) {
  boost::system::error_code ec;
  const auto ep = s.remote_endpoint(ec);
  if (ec) return "未知";
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// Waits until the socket is readable; false when the deadline came first.
runtime::Task<bool> readable_before(tcp::socket& s, Clock::time_point deadline) {
  asio::steady_timer timer(s.get_executor(), deadline);
  auto r = co_await (s.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                     timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  co_return r.index() == 0 && !std::get<0>(std::get<0>(r));
}

// The first look: up to 8,192 bytes that stay in the socket. Empty: closed, failed or too late.
runtime::Task<std::string> peek_first_bytes(tcp::socket& s, Clock::time_point deadline) {
  std::string buf(kPeekBytes, '\0');
  for (;;) {
    const bool readable = co_await readable_before(s, deadline);
    if (!readable) co_return std::string();
    const ssize_t n = ::recv(s.native_handle(), buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) {
      buf.resize(static_cast<std::size_t>(n));
      co_return buf;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    co_return std::string();
  }
}

// Reads until the blank line that ends the head; false on a time-out, an error, an early end or a
// head over the limit.
runtime::Task<bool> read_request_head(tcp::socket& s, Clock::time_point deadline) {
  std::string buf;
  buf.reserve(1024);
  char chunk[1024];
  for (;;) {
    if (buf.find("\r\n\r\n") != std::string::npos) co_return true;
    if (buf.size() > kHeadLimit) co_return false;
    asio::steady_timer timer(s.get_executor(), deadline);
    auto r = co_await (s.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() != 0) co_return false;
    auto [ec, n] = std::get<0>(r);
    if (ec || n == 0) co_return false;
    buf.append(chunk, n);
  }
}

runtime::Task<void> write_with_deadline(tcp::socket& s, std::string_view bytes, Clock::time_point deadline) {
  asio::steady_timer timer(s.get_executor(), deadline);
  auto r =
      co_await (asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(asio::use_awaitable)) ||
                timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  const bool written = r.index() == 0 && !std::get<0>(std::get<0>(r));
  ignore_failure(written, "share", "the answer is best effort: the connection is closed after it either way");
}

runtime::Task<void> respond(tcp::socket& s, const Response& r) {
  const auto deadline = Clock::now() + kWriteDeadline;
  // A failed head write is not checked: the body write is tried all the same.
  const std::string head = response_head(r);
  co_await write_with_deadline(s, head, deadline);
  co_await write_with_deadline(s, r.body, deadline);
  boost::system::error_code ec;
  s.shutdown(tcp::socket::shutdown_send, ec);
  s.close(ec);
}

}  // namespace

runtime::Task<void> handle_connection(tcp::socket stream, std::shared_ptr<const ViewerServerConfig> config,
                                      std::shared_ptr<SharePublisherState> publisher, Clock::time_point deadline,
                                      std::function<void()> head_complete) {
  const std::string peer = peer_label(stream);
  // One bound for the whole request head, from the socket's arrival: a socket that sends nothing
  // cannot hold a slot.
  const std::string first = co_await peek_first_bytes(stream, deadline);
  if (first.empty()) co_return;
  if (first.find("\r\n\r\n") != std::string::npos && head_complete) head_complete();
  const RequestHead head = read_head(first);
  if (!origin_matches_host(head)) {
    VARO_LOG("error", kModule, "[share] 拒绝来源不一致的连接（{}）：Origin 与 Host 不同源", peer);
    co_return;
  }
  const std::string target = request_target(head.request_line);
  if (head.upgrade) {
    if (!access_allowed(target, config->access_code)) {
      const Response refusal{"403 Forbidden", "text/plain; charset=utf-8", "访问口令不正确"};
      const bool complete = co_await read_request_head(stream, deadline);
      if (complete) co_await respond(stream, refusal);
      co_return;
    }
    Status outcome = co_await run_signalling(std::move(stream), std::move(publisher), deadline);
    if (outcome) VARO_LOG("info", kModule, "[share] 信令连接已结束（{}）：对端主动关闭", peer);
    else if (outcome.error() == kSignallingStopped)
      VARO_LOG("info", kModule, "[share] 信令连接已结束（{}）：{}", peer, outcome.error());
    else VARO_LOG("error", kModule, "[share] 信令连接结束（{}）：{}", peer, outcome.error());
    co_return;
  }
  const bool complete = co_await read_request_head(stream, deadline);
  if (!complete) co_return;
  if (head_complete) head_complete();
  const Response response = route(target, *config);
  co_await respond(stream, response);
}

}  // namespace varo::share::server
