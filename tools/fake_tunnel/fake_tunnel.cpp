// A stand-in for the tunnel program in its quick-tunnel mode, for tests. It takes the same command
// line and configuration file, writes the same kind of JSON log lines on standard error (the request,
// the banner with the public address, the connection registration), and relays connections to the
// origin: plain, and with TLS from a test certificate when one is given. It can fail on request.
//
//   cloudflared tunnel --config FILE --no-autoupdate --loglevel info --output json
//               --protocol P --max-edge-addr-retries 0 --url http://127.0.0.1:PORT
//
// Environment:
//   FAKE_TUNNEL_MODE or the first line of the file FAKE_TUNNEL_CONTROL (read at start):
//     ok                 banner with the address in one message, then a registration
//     address-own-line   the banner, then the address alone in a framed line
//     api-host-first     a line naming the service's API host before the banner
//     never-register     the address but never a registration
//     exit-early         a request and an error, then exit code 1
//     cert-error         a TLS certificate error, then exit code 1
//     flood              a normal start, then thousands of lines
//     garbage            lines that are not JSON and not UTF-8, never a registration
//     silent             nothing at all, never exits
//     close-pipes        closes both output pipes and keeps running
//     die-after=N        a normal start, then exit code 0 after N seconds
//   FAKE_TUNNEL_STATE_DIR   where "<pid>.json" tells tests the host, the address and the ports
//   FAKE_TUNNEL_CERT / FAKE_TUNNEL_KEY   certificate and key of the TLS listener
//   VARO_TEST_TUNNEL_DOMAIN  the service's domain (default trycloudflare.com)
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <nlohmann/json.hpp>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

namespace {

void log_line(const std::string& level, const std::string& message, const std::string& error = {}) {
  json j{{"level", level}, {"time", "2026-11-01T00:00:00Z"}, {"message", message}};
  if (!error.empty()) j["error"] = error;
  std::cerr << j.dump() << std::endl;
}

std::string read_mode() {
  if (const char* file = std::getenv("FAKE_TUNNEL_CONTROL")) {
    std::ifstream in(file);
    std::string line;
    if (std::getline(in, line) && !line.empty()) return line;
  }
  if (const char* m = std::getenv("FAKE_TUNNEL_MODE")) return m;
  return "ok";
}

std::string random_label() {
  std::random_device rd;
  std::ostringstream s;
  s << "fake-" << std::hex << rd() << rd();
  return s.str();
}

// ---- relay ----

// Copies until either side ends.
template <class From, class To>
asio::awaitable<void> copy(From& from, To& to) {
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;
    auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
    (void)wn;
    if (wec) break;
  }
}

// Viewer to origin; the origin then sees the end of the request.
template <class Stream>
asio::awaitable<void> pump(Stream& from, tcp::socket& to) {
  co_await copy(from, to);
  boost::system::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

// Origin to viewer; when the origin is done, so is the viewer's side.
template <class Stream>
asio::awaitable<void> pump_back(tcp::socket& from, Stream& to) {
  co_await copy(from, to);
  if constexpr (std::is_same_v<Stream, tcp::socket>) {
    boost::system::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
  } else {
    co_await to.async_shutdown(asio::as_tuple(asio::use_awaitable));
    boost::system::error_code ignored;
    to.next_layer().close(ignored);
  }
}

template <class Stream>
asio::awaitable<void> relay(std::shared_ptr<Stream> client, tcp::endpoint origin) {
  auto ex = co_await asio::this_coro::executor;
  auto upstream = std::make_shared<tcp::socket>(ex);
  auto [ec] = co_await upstream->async_connect(origin, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    static const std::string bad = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(*client, asio::buffer(bad), asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  asio::co_spawn(
      ex, [client, upstream]() -> asio::awaitable<void> { co_await pump_back(*upstream, *client); }, asio::detached);
  co_await pump(*client, *upstream);
}

asio::awaitable<void> accept_plain(tcp::acceptor acc, tcp::endpoint origin) {
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) continue;
    asio::co_spawn(acc.get_executor(), relay(std::make_shared<tcp::socket>(std::move(sock)), origin), asio::detached);
  }
}

asio::awaitable<void> accept_tls(tcp::acceptor acc, asio::ssl::context& ctx, tcp::endpoint origin) {
  for (;;) {
    auto [ec, sock] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) continue;
    auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(sock), ctx);
    asio::co_spawn(
        acc.get_executor(),
        [stream, origin]() -> asio::awaitable<void> {
          auto [hec] =
              co_await stream->async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
          if (hec) co_return;
          co_await relay(stream, origin);
        },
        asio::detached);
  }
}

void write_state(const std::string& host, const std::string& origin, int http_port, int https_port,
                 const std::vector<std::string>& args, const std::string& config_text) {
  const char* dir = std::getenv("FAKE_TUNNEL_STATE_DIR");
  if (!dir) return;
  json j{{"pid", ::getpid()},
         {"host", host},
         {"address", "https://" + host},
         {"http_port", http_port},
         {"https_port", https_port},
         {"origin", origin},
         {"args", args},
         {"config", config_text}};
  auto final_path = std::filesystem::path(dir) / (std::to_string(::getpid()) + ".json");
  auto tmp = final_path;
  tmp += ".tmp";
  std::ofstream(tmp) << j.dump();
  std::filesystem::rename(tmp, final_path);
}

}  // namespace

int main(int argc, char** argv) {
  // A test that ends without stopping its tunnel takes it along.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::vector<std::string> shape = {
      "tunnel", "--config",   "*", "--no-autoupdate",         "--loglevel", "info",  "--output",
      "json",   "--protocol", "*", "--max-edge-addr-retries", "0",          "--url", "*"};
  bool ok_shape = args.size() == shape.size();
  for (std::size_t i = 0; ok_shape && i < shape.size(); ++i) ok_shape = shape[i] == "*" || shape[i] == args[i];
  if (!ok_shape) {
    log_line("fatal", "unexpected command line");
    return 2;
  }
  std::ifstream cfg(args[2]);
  std::stringstream cfg_text;
  cfg_text << cfg.rdbuf();
  if (!cfg || cfg_text.str().find("metrics: 127.0.0.1:0") == std::string::npos) {
    log_line("fatal", "failed to read the configuration file", "open " + args[2] + ": no such file");
    return 1;
  }
  const std::string origin = args[13];
  const std::string mode = read_mode();
  const std::string domain =
      std::getenv("VARO_TEST_TUNNEL_DOMAIN") ? std::getenv("VARO_TEST_TUNNEL_DOMAIN") : "trycloudflare.com";
  const std::string host = random_label() + "." + domain;

  if (mode == "silent" || mode == "close-pipes") write_state(host, origin, 0, 0, args, cfg_text.str());
  if (mode == "silent") {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (mode == "close-pipes") {
    ::close(1);
    ::close(2);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  write_state(host, origin, 0, 0, args, cfg_text.str());
  log_line("info", "Requesting new quick Tunnel on " + domain + "...");
  if (mode == "exit-early") {
    log_line("fatal", "failed to request quick Tunnel: Post \"https://api." + domain + "/tunnel\": EOF");
    return 1;
  }
  if (mode == "cert-error") {
    log_line("fatal",
             "failed to request quick Tunnel: Post \"https://api." + domain +
                 "/tunnel\": tls: failed to verify certificate: x509: certificate signed by unknown authority");
    return 1;
  }
  if (mode == "garbage") {
    std::cout << "\xff\xfe not json \x80\x81" << std::endl;
    std::cerr << "{\"level\":\"info\",\"message\":" << std::endl;
    std::cerr << "[1,2,3]" << std::endl;
    std::cerr << std::string(20000, 'g') << std::endl;
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }

  // The relay listens before the address is announced, so the address answers once it is known.
  // The origin's own host, as the real program does: a share bound to one adapter is not on loopback.
  auto colon = origin.rfind(':');
  auto scheme_end = origin.find("://");
  std::string origin_host = scheme_end == std::string::npos || colon <= scheme_end + 3
                                ? "127.0.0.1"
                                : origin.substr(scheme_end + 3, colon - scheme_end - 3);
  boost::system::error_code bad_host;
  auto origin_addr = asio::ip::make_address(origin_host, bad_host);
  if (bad_host) origin_addr = asio::ip::address_v4::loopback();
  tcp::endpoint origin_ep(origin_addr, static_cast<unsigned short>(std::atoi(origin.substr(colon + 1).c_str())));
  asio::io_context io;
  tcp::acceptor plain(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  int http_port = plain.local_endpoint().port();
  int https_port = 0;
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  std::optional<tcp::acceptor> tls;
  if (const char* cert = std::getenv("FAKE_TUNNEL_CERT"); cert && std::getenv("FAKE_TUNNEL_KEY")) {
    ctx.use_certificate_chain_file(cert);
    ctx.use_private_key_file(std::getenv("FAKE_TUNNEL_KEY"), asio::ssl::context::pem);
    tls.emplace(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    https_port = tls->local_endpoint().port();
  }
  asio::co_spawn(io, accept_plain(std::move(plain), origin_ep), asio::detached);
  if (tls) asio::co_spawn(io, accept_tls(std::move(*tls), ctx, origin_ep), asio::detached);
  std::thread net([&io] { io.run(); });
  net.detach();
  write_state(host, origin, http_port, https_port, args, cfg_text.str());

  if (mode == "api-host-first") log_line("info", "https://api." + domain + "/tunnel answered 200");
  if (mode == "address-own-line") {
    log_line("info", "+--------------------------------------------------------------------------------------------+");
    log_line("info", "|  Your quick Tunnel has been created! Visit it at (it may take some time to be reachable):  |");
    log_line("info", "|  https://" + host + "                                  |");
    log_line("info", "+--------------------------------------------------------------------------------------------+");
  } else {
    log_line("info", "Your quick Tunnel has been created! Visit it at https://" + host);
  }
  std::cout << "2026-11-01T00:00:00Z INF Starting metrics server on 127.0.0.1:20241/metrics" << std::endl;
  if (mode != "never-register")
    log_line("info",
             "Registered tunnel connection connIndex=0 connection=fake event=0 ip=127.0.0.1 location=test protocol=" +
                 args[9]);
  if (mode == "flood") {
    for (int i = 0; i < 3000; ++i) {
      log_line("warn", "Retrying connection after websocket close " + std::to_string(i), "EOF");
      if (i % 10 == 0) std::cout << "plain line " << i << " connection reset" << std::endl;
    }
  }
  if (mode.starts_with("die-after=")) {
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(mode.c_str() + 10)));
    log_line("info", "Tunnel server stopped");
    // Ends here and now: returning would tear down the relay's io_context under its running
    // thread, which can hang the exit and leave the "stopped" program alive.
    std::cout.flush();
    std::_Exit(0);
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
