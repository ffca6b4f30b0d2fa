// liveapi-client: plays the game's side of the live-data connection from a script, for tests and the
// benchmark. It answers the receiver's pings and reports what happens, one line per thing:
//   liveapi-client [--host H] [--port N] [--header 'Name: value']... [--stall SECONDS] <script | ->
// --stall opens the TCP connection, sends nothing and reports when the receiver closes it
// ("closed-after <s>") or that it is still open after that many seconds ("still-open").
// Script lines (blank lines and "#" comments are skipped):
//   text <rest of line>          one text message
//   text-file <path>             the file's bytes as one text message
//   text-hex <hex>               these bytes as one text message (may be invalid UTF-8)
//   json-string <n>              a JSON string text of exactly n bytes
//   text-bytes <n>               n letters, not JSON
//   binary <n>                   n bytes 0,1,2,… as one binary message
//   fragments <n> <text>         one text message in n frames, a ping between each two
//   sleep <seconds>
//   wait-ping <seconds>          the next ping from the receiver: "ping <s since handshake>" or "no-ping"
//   wait-close <seconds>         "closed <reason>" once the receiver ends the connection, or "still-open"
//   close                        a close handshake from this side
//   flood <seconds> <bytes>      JSON events of about that size as fast as they go out, each carrying
//                                {"seq":N,"t":<monotonic ns at sending>}; then "flooded <count>"
// Output: "connected", "refused <status>" (exit 1), "sent <what>", the lines above. Exit 2 on bad use.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;
template <class T>
using Task = asio::awaitable<T>;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string fixed3(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", s);
  return buf;
}

std::uint64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

struct Options {
  std::string host = "127.0.0.1";
  std::string port = "7777";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<double> stall;
  std::string script;
};

struct Session {
  explicit Session(tcp::socket s) : ws(std::move(s)) {}
  websocket::stream<tcp::socket> ws;
  Clock::time_point connected_at;
  std::size_t pings = 0;
  std::vector<double> ping_times;
  bool closed = false;
  std::string close_reason;
  std::unique_ptr<asio::steady_timer> poke;  // wakes a step waiting for a ping or the close
};

Task<void> sleep_s(double s) {
  asio::steady_timer t(co_await asio::this_coro::executor,
                       std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)));
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

// Keeps a read going, so that pings are answered and the close is seen.
Task<void> reader(Session& s) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await s.ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      s.closed = true;
      s.close_reason = ec == websocket::error::closed ? "close-frame" : ec.message();
      s.poke->cancel();
      co_return;
    }
    say("message " + beast::buffers_to_string(buffer.data()));
    buffer.consume(buffer.size());
  }
}

// Waits until `ready` holds or the time is up; the reader's close and each ping poke it.
template <class Ready>
Task<bool> wait_until(Session& s, double limit, Ready ready) {
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(limit));
  while (!ready()) {
    if (Clock::now() >= deadline) co_return false;
    s.poke->expires_at(std::min(deadline, Clock::now() + std::chrono::milliseconds(50)));
    auto [ec] = co_await s.poke->async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  co_return true;
}

std::optional<std::string> from_hex(const std::string& hex) {
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    try {
      out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    } catch (...) {
      return std::nullopt;
    }
  }
  return out;
}

Task<bool> send(Session& s, bool text, const std::string& bytes, const std::string& what) {
  s.ws.text(text);
  auto [ec, n] = co_await s.ws.async_write(asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) {
    say("send-failed " + what + ": " + ec.message());
    co_return false;
  }
  say("sent " + what);
  co_return true;
}

Task<void> flood(Session& s, double seconds, std::size_t size) {
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::uint64_t seq = 0;
  s.ws.text(true);
  std::string pad;
  while (Clock::now() < end && !s.closed) {
    std::string head = "{\"category\":\"bench\",\"seq\":" + std::to_string(seq) +
                       ",\"t\":" + std::to_string(monotonic_ns()) + ",\"pad\":\"";
    const std::size_t fill = size > head.size() + 2 ? size - head.size() - 2 : 0;
    pad.assign(fill, 'x');
    std::string msg = head + pad + "\"}";
    auto [ec, n] = co_await s.ws.async_write(asio::buffer(msg), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) break;
    ++seq;
  }
  say("flooded " + std::to_string(seq));
}

Task<int> play(Session& s, std::istream& script) {
  std::string line;
  while (std::getline(script, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    std::istringstream words(line.substr(start));
    std::string verb;
    words >> verb;
    std::string rest;
    std::getline(words, rest);
    if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
    bool ok = true;
    if (verb == "text") {
      ok = co_await send(s, true, rest, "text " + std::to_string(rest.size()));
    } else if (verb == "text-file") {
      std::ifstream in(rest, std::ios::binary);
      if (!in) {
        say("cannot read " + rest);
        co_return 2;
      }
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ok = co_await send(s, true, bytes, "text " + std::to_string(bytes.size()));
    } else if (verb == "text-hex") {
      auto bytes = from_hex(rest);
      if (!bytes) {
        say("bad hex: " + rest);
        co_return 2;
      }
      ok = co_await send(s, true, *bytes, "text " + std::to_string(bytes->size()));
    } else if (verb == "json-string" || verb == "text-bytes" || verb == "binary") {
      const std::size_t n = std::stoul(rest);
      std::string bytes;
      if (verb == "json-string") bytes = "\"" + std::string(n >= 2 ? n - 2 : 0, 'a') + "\"";
      else if (verb == "text-bytes") bytes.assign(n, 'a');
      else
        for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(i & 0xff));
      ok = co_await send(s, verb != "binary", bytes,
                         (verb == "binary" ? "binary " : "text ") + std::to_string(bytes.size()));
    } else if (verb == "fragments") {
      std::istringstream w(rest);
      std::size_t n = 0;
      w >> n;
      std::string text;
      std::getline(w, text);
      if (!text.empty() && text.front() == ' ') text.erase(0, 1);
      if (n == 0) n = 1;
      const std::size_t piece = (text.size() + n - 1) / n;
      s.ws.text(true);
      for (std::size_t i = 0; i < n && ok; ++i) {
        const std::size_t at = std::min(text.size(), i * piece);
        const std::string part = text.substr(at, piece);
        auto [ec, sent] =
            co_await s.ws.async_write_some(i + 1 == n, asio::buffer(part), asio::as_tuple(asio::use_awaitable));
        (void)sent;
        if (!ec && i + 1 < n) std::tie(ec) = co_await s.ws.async_ping({}, asio::as_tuple(asio::use_awaitable));
        if (ec) {
          say("send-failed fragments: " + ec.message());
          ok = false;
        }
      }
      if (ok) say("sent fragments " + std::to_string(n));
    } else if (verb == "sleep") {
      co_await sleep_s(std::stod(rest));
    } else if (verb == "wait-ping") {
      const std::size_t before = s.pings;
      const bool got = co_await wait_until(s, std::stod(rest), [&] { return s.pings > before || s.closed; });
      if (got && s.pings > before) say("ping " + fixed3(s.ping_times[before]));
      else say("no-ping");
    } else if (verb == "wait-close") {
      const bool got = co_await wait_until(s, std::stod(rest), [&] { return s.closed; });
      say(got ? "closed " + s.close_reason : "still-open");
    } else if (verb == "close") {
      auto [ec] = co_await s.ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
      say(ec ? "close-failed " + ec.message() : "sent close");
      co_await wait_until(s, 5, [&] { return s.closed; });
    } else if (verb == "flood") {
      std::istringstream w(rest);
      double secs = 0;
      std::size_t size = 0;
      w >> secs >> size;
      co_await flood(s, secs, size);
    } else {
      say("unknown step: " + verb);
      co_return 2;
    }
    (void)ok;
  }
  co_return 0;
}

Task<int> run(Options o) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(o.host, o.port, asio::as_tuple(asio::use_awaitable));
  if (rec) {
    say("cannot-resolve " + rec.message());
    co_return 1;
  }
  tcp::socket socket(ex);
  auto [cec, ep] = co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  (void)ep;
  if (cec) {
    say("cannot-connect " + cec.message());
    co_return 1;
  }
  if (o.stall) {
    const auto began = Clock::now();
    char byte = 0;
    auto first = co_await (socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable)) ||
                           sleep_s(*o.stall));
    if (first.index() == 0) say("closed-after " + fixed3(seconds_since(began)));
    else say("still-open");
    co_return 0;
  }

  Session s(std::move(socket));
  s.poke = std::make_unique<asio::steady_timer>(ex);
  s.ws.read_message_max(64u << 20);
  s.ws.set_option(websocket::stream_base::decorator([headers = o.headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  s.ws.control_callback([&s](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::ping) return;
    ++s.pings;
    s.ping_times.push_back(seconds_since(s.connected_at));
    s.poke->cancel();
  });
  websocket::response_type response;
  auto [hec] = co_await s.ws.async_handshake(response, o.host + ":" + o.port, "/", asio::as_tuple(asio::use_awaitable));
  if (hec) {
    if (response.result_int() != 0) say("refused " + std::to_string(response.result_int()));
    else say("refused " + hec.message());
    co_return 1;
  }
  s.connected_at = Clock::now();
  say("connected");
  asio::co_spawn(ex, reader(s), asio::detached);

  int code = 0;
  if (o.script == "-") {
    code = co_await play(s, std::cin);
  } else {
    std::ifstream in(o.script);
    if (!in) {
      say("cannot read " + o.script);
      co_return 2;
    }
    code = co_await play(s, in);
  }
  // Whatever the script left open is dropped without a close message.
  boost::system::error_code ignored;
  beast::get_lowest_layer(s.ws).close(ignored);
  co_await wait_until(s, 2, [&] { return s.closed; });
  co_return code;
}

int usage() {
  std::fputs("usage: liveapi-client [--host H] [--port N] [--header 'Name: value']... [--stall SECONDS] <script | ->\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--host" && has_value) o.host = args[++i];
    else if (a == "--port" && has_value) o.port = args[++i];
    else if (a == "--header" && has_value) {
      const std::string h = args[++i];
      const auto colon = h.find(':');
      if (colon == std::string::npos) return usage();
      std::string value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      o.headers.emplace_back(h.substr(0, colon), value);
    } else if (a == "--stall" && has_value) {
      o.stall = std::stod(args[++i]);
    } else if (o.script.empty() && (a == "-" || !a.starts_with("--"))) {
      o.script = a;
    } else {
      return usage();
    }
  }
  if (o.script.empty() && !o.stall) return usage();
  asio::io_context io;
  int code = 1;
  asio::co_spawn(io, run(std::move(o)), [&code](std::exception_ptr e, int c) {
    code = e ? 1 : c;
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        say(std::string("failed ") + ex.what());
      }
    }
  });
  io.run();
  return code;
}
