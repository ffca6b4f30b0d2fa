// varo-account-service: the local account service over HTTPS on a loopback address.
//
//   varo-account-service --data DIR --cert PEM --key PEM [--bind 127.0.0.1] [--port N]
//                        [--port-file FILE] [--code CODE]
//
// Answers the account API under "/api/account" (see local_accounts.hpp) and nothing else. Port 0
// (the default) lets the system pick one; the port is written to FILE once the service listens.
// Every issued code is printed on standard output, since there is no mail. Ends on SIGTERM or
// SIGINT, and with the process that started it.
#include <sys/prctl.h>

#include <csignal>
#include <ctime>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "tools/account_service/local_accounts.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kBase = "/api/account";
// A request that does not arrive whole in this time ends its connection, so an idle or stalled
// client cannot hold one open for good.
constexpr std::chrono::seconds kReadLimit{30};

varo::account_service::LocalAccounts* g_accounts = nullptr;

http::response<http::string_body> answer(const http::request<http::string_body>& req) {
  std::string_view target(req.target().data(), req.target().size());
  if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  varo::account_service::Reply reply{404, R"({"error":"not_found"})"};
  if (target.starts_with(kBase) && target.size() > kBase.size() && target[kBase.size()] == '/') {
    const auto auth = req[http::field::authorization];
    reply = g_accounts->handle(std::string_view(req.method_string().data(), req.method_string().size()),
                               target.substr(kBase.size()), std::string_view(auth.data(), auth.size()), req.body(),
                               static_cast<std::int64_t>(std::time(nullptr)));
  }
  http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  res.body() = std::move(reply.body);
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

asio::awaitable<void> serve(tcp::socket socket, asio::ssl::context& tls) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), tls);
  beast::get_lowest_layer(stream).expires_after(kReadLimit);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return;
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(varo::account_service::kMaxSettingsBytes * 2 + 4096);
    beast::get_lowest_layer(stream).expires_after(kReadLimit);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) break;
    auto res = answer(parser.get());
    const bool more = res.keep_alive();
    auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    (void)wn;
    if (wec || !more) break;
  }
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
  co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> accept(tcp::acceptor acceptor, asio::ssl::context& tls) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), tls), asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  std::string data, cert, key, bind = "127.0.0.1", port_file;
  std::optional<std::string> code;
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--data") data = v;
    else if (a == "--cert") cert = v;
    else if (a == "--key") key = v;
    else if (a == "--bind") bind = v;
    else if (a == "--port") port = std::atoi(v.c_str());
    else if (a == "--port-file") port_file = v;
    else if (a == "--code") code = v;
    else {
      std::cerr << "varo-account-service: unknown option " << a << std::endl;
      return 2;
    }
  }
  if (data.empty() || cert.empty() || key.empty()) {
    std::cerr
        << "usage: varo-account-service --data DIR --cert PEM --key PEM [--bind ADDR] [--port N] [--port-file FILE] [--code CODE]"
        << std::endl;
    return 2;
  }
  boost::system::error_code aec;
  const auto address = asio::ip::make_address(bind, aec);
  if (aec || !address.is_loopback()) {
    std::cerr << "varo-account-service: 只在本机回环地址上提供服务（" << bind << " 不是）" << std::endl;
    return 2;
  }
  std::error_code fec;
  std::filesystem::create_directories(data, fec);
  std::filesystem::permissions(data, std::filesystem::perms::owner_all, fec);
  varo::account_service::Options options;
  options.folder = data;
  options.fixed_code = code;
  options.on_code = [](std::string_view purpose, std::string_view email, std::string_view c) {
    std::cout << (purpose == "register" ? "注册验证码" : "重置密码验证码") << "（" << email << "）：" << c << std::endl;
  };
  auto accounts = varo::account_service::LocalAccounts::open(std::move(options));
  if (!accounts) {
    std::cerr << "varo-account-service: " << accounts.error() << std::endl;
    return 1;
  }
  g_accounts = &*accounts;

  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_server);
  tls.set_options(asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  boost::system::error_code tec;
  tls.use_certificate_chain_file(cert, tec);
  if (!tec) tls.use_private_key_file(key, asio::ssl::context::pem, tec);
  if (tec) {
    std::cerr << "varo-account-service: 证书不可用：" << tec.message() << std::endl;
    return 1;
  }
  tcp::acceptor acceptor(io);
  boost::system::error_code lec;
  const tcp::endpoint at(address, static_cast<unsigned short>(port));
  acceptor.open(at.protocol(), lec);
  if (!lec) acceptor.set_option(asio::socket_base::reuse_address(true), lec);
  if (!lec) acceptor.bind(at, lec);
  if (!lec) acceptor.listen(asio::socket_base::max_listen_connections, lec);
  if (lec) {
    std::cerr << "varo-account-service: 无法监听 " << bind << ":" << port << "：" << lec.message() << std::endl;
    return 1;
  }
  const auto bound = acceptor.local_endpoint().port();
  if (!port_file.empty()) {
    const std::string tmp = port_file + ".tmp";
    std::ofstream(tmp) << bound << "\n";
    std::filesystem::rename(tmp, port_file, fec);
  }
  asio::signal_set stop(io, SIGTERM, SIGINT);
  stop.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  asio::co_spawn(io, accept(std::move(acceptor), tls), asio::detached);
  io.run();
  return 0;
}
