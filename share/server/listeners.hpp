#pragma once
// The TCP listeners on which viewers reach a session: the primary one on the bind address, and a
// second one on 127.0.0.1 (which the public link's tunnel forwards to) when the primary one does
// not already cover loopback.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "share/server/config.hpp"

namespace varo::share {

struct ViewerListeners {
  std::unique_ptr<boost::asio::ip::tcp::acceptor> primary;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> loopback;
  std::optional<std::string> loopback_error;
  ViewerServerConfig settings;
  std::uint16_t port = 0;
};

// Binds the listeners. Errors: "监听地址不合法：{}", "无法监听 {}：{}", "读取监听地址失败：{}".
// A loopback listener that cannot be opened is no error: its text is kept in loopback_error.
Result<std::shared_ptr<ViewerListeners>> bind_viewer_listeners(const ViewerServerConfig& settings);

// Whether the bind address needs the extra loopback listener.
bool needs_loopback_listener(const std::string& bind_address);

}  // namespace varo::share

namespace varo::share::server {

// The outcome of waiting on the listeners.
struct Accepted {
  std::optional<boost::asio::ip::tcp::socket> stream;  // none: no connection was waiting after all
};

// Waits until one of the listeners has a connection waiting; takes nothing from them, so the wait
// can be abandoned without losing a connection.
runtime::Task<void> wait_for_connection(ViewerListeners& listeners);
// Takes one waiting connection, the listener checked first chosen at random. Nagle is switched off
// on it. Error: "接受连接失败：{}".
Result<Accepted> take_connection(ViewerListeners& listeners);
// wait_for_connection and take_connection together.
runtime::Task<Result<boost::asio::ip::tcp::socket>> accept_next(ViewerListeners& listeners);

}  // namespace varo::share::server
