#include "share/server/listeners.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>

#include "core/error_detail.hpp"
#include "core/ignore.hpp"
#include "core/text.hpp"

namespace varo::share {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::string system_text(int err) { return text::errno_text(err); }

// "{address}:{port}" as a socket address: dotted IPv4 or bracketed IPv6, then a decimal port.
std::optional<tcp::endpoint> parse_socket_address(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return std::nullopt;
  const std::string host = text.substr(0, colon);
  const std::string port_text = text.substr(colon + 1);
  if (port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const unsigned long port = std::stoul(port_text);
  if (port > 65535) return std::nullopt;
  boost::system::error_code ec;
  asio::ip::address addr;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    addr = asio::ip::make_address_v6(host.substr(1, host.size() - 2), ec);
  } else {
    addr = asio::ip::make_address_v4(host, ec);
  }
  if (ec) return std::nullopt;
  return tcp::endpoint(addr, static_cast<unsigned short>(port));
}

// An IPv4 listener that child processes do not inherit (an inherited listener would keep the port
// taken after the session). A v6 address fails at the bind.
Result<std::unique_ptr<tcp::acceptor>> open_listener(const tcp::endpoint& ep, const std::string& address_text) {
  auto failed = [&](int err) { return fail(fmt::format("无法监听 {}：{}", address_text, system_text(err))); };
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return failed(errno);
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0 || ::listen(fd, 1024) != 0) {
    const int err = errno;
    ::close(fd);
    return failed(err);
  }
  auto acceptor = std::make_unique<tcp::acceptor>(runtime::executor());
  boost::system::error_code ec;
  acceptor->assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail(fmt::format("无法监听 {}：{}", address_text, text::socket_error_text_with_detail(ec)));
  }
  return acceptor;
}

}  // namespace

bool needs_loopback_listener(const std::string& bind_address) {
  boost::system::error_code ec;
  const auto v4 = asio::ip::make_address_v4(bind_address, ec);
  if (ec) return true;
  return !(v4.is_unspecified() || v4.to_bytes()[0] == 127);
}

Result<std::shared_ptr<ViewerListeners>> bind_viewer_listeners(const ViewerServerConfig& settings) {
  const std::string address_text = fmt::format("{}:{}", settings.bind_address, settings.port);
  const auto ep = parse_socket_address(address_text);
  if (!ep) return fail("监听地址不合法：invalid socket address syntax");
  auto l = std::make_shared<ViewerListeners>();
  l->settings = settings;
  l->primary = VARO_TRY(open_listener(*ep, address_text));
  boost::system::error_code ec;
  const auto local = l->primary->local_endpoint(ec);
  if (ec) return fail("读取监听地址失败：" + text::socket_error_text_with_detail(ec));
  l->port = local.port();
  if (settings.loopback && needs_loopback_listener(settings.bind_address)) {
    const tcp::endpoint lo(asio::ip::address_v4::loopback(), l->port);
    auto second = open_listener(lo, fmt::format("127.0.0.1:{}", l->port));
    if (second) {
      l->loopback = std::move(*second);
    } else {
      // The open failed with "无法监听 …：{system text}"; keep the system's part for the new text.
      const auto& e = second.error();
      const auto cut = e.find("：");
      l->loopback_error = fmt::format("无法在 127.0.0.1:{} 上额外监听（公网快速链接要靠它回源）：{}", l->port,
                                      cut == std::string::npos ? e : e.substr(cut + std::string("：").size()));
    }
  }
  return l;
}

}  // namespace varo::share

namespace varo::share::server {

runtime::Task<void> wait_for_connection(ViewerListeners& l) {
  if (!l.loopback) {
    co_await l.primary->async_wait(tcp::acceptor::wait_read, asio::use_awaitable);
    co_return;
  }
  using namespace asio::experimental::awaitable_operators;
  co_await (l.primary->async_wait(tcp::acceptor::wait_read, asio::use_awaitable) ||
            l.loopback->async_wait(tcp::acceptor::wait_read, asio::use_awaitable));
}

Result<Accepted> take_connection(ViewerListeners& l) {
  std::vector<tcp::acceptor*> order{l.primary.get()};
  if (l.loopback) order.push_back(l.loopback.get());
  thread_local std::minstd_rand rng{std::random_device{}()};
  if (order.size() == 2 && (rng() & 1)) std::swap(order[0], order[1]);
  for (auto* a : order) {
    const int fd = ::accept4(a->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == ECONNABORTED || err == EINTR) continue;
      return fail(fmt::format("接受连接失败：{}", system_text(err)));
    }
    const int one = 1;
    ignore_failure(::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0, "share",
                   "small answers may wait for the next packet, still correct");
    tcp::socket s(runtime::executor());
    boost::system::error_code ec;
    s.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return fail("接受连接失败：" + text::socket_error_text_with_detail(ec));
    }
    return Accepted{std::move(s)};
  }
  return Accepted{};
}

runtime::Task<Result<tcp::socket>> accept_next(ViewerListeners& l) {
  for (;;) {
    co_await wait_for_connection(l);
    auto got = take_connection(l);
    if (!got) co_return fail(std::move(got).error());
    if (got->stream) co_return std::move(*got->stream);
  }
}

}  // namespace varo::share::server
