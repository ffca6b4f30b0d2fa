#pragma once
// A viewer's signalling socket as the tests drive it: a WebSocket client on loopback.
#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace varo::share::testsupport {

struct WsClient {
  boost::asio::io_context io;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws{io};
  // Connects and completes the handshake (throws when the server refuses it). `host` names the
  // server as the viewer's browser does (a relay in between keeps it).
  explicit WsClient(std::uint16_t port, const std::string& target, const std::string& host = {}) {
    ws.next_layer().connect({boost::asio::ip::address_v4::loopback(), port});
    ws.handshake(host.empty() ? "127.0.0.1:" + std::to_string(port) : host, target);
  }
  // Sends one text message and returns the next message received.
  std::string ask(const std::string& text) {
    ws.text(true);
    ws.write(boost::asio::buffer(text));
    boost::beast::flat_buffer b;
    ws.read(b);
    return boost::beast::buffers_to_string(b.data());
  }
};

}  // namespace varo::share::testsupport
