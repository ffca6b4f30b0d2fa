#include "liveapi/receiver.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/events.hpp"
#include "core/ignore.hpp"
#include "core/test_seams.hpp"
#include "core/text.hpp"

namespace varo::liveapi {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

// ---- Status ---------------------------------------------------------------------------------------

json LiveApiStatus::to_json() const {
  json j = json::object();
  j["state"] = state;
  j["port"] = port ? json(*port) : json(nullptr);
  j["connectedAtMs"] = connected_at_ms ? json(*connected_at_ms) : json(nullptr);
  j["session"] = session ? *session : json(nullptr);
  j["eventsReceived"] = events_received;
  j["eventsForwarded"] = events_forwarded;
  j["parseErrors"] = parse_errors;
  return j;
}

LiveApiStatus empty_status() { return LiveApiStatus{}; }

namespace {
std::pair<async::WatchSender<bool>, async::WatchReceiver<bool>> new_signal() { return async::make_watch(false); }
}  // namespace

LiveApiShared::LiveApiShared(std::uint16_t p) : port(p) {
  auto [tx, rx] = new_signal();
  shutdown_ = std::move(tx);
  shutdown_rx_ = std::move(rx);
}

LiveApiStatus LiveApiShared::status(std::string state) const {
  LiveApiStatus s;
  s.state = std::move(state);
  s.port = port;
  {
    std::lock_guard at(connected_at_mu_);
    s.connected_at_ms = connected_at_ms_;
    std::lock_guard se(session_mu_);
    s.session = session_;
  }
  s.events_received = events_received.load();
  s.events_forwarded = events_forwarded.load();
  s.parse_errors = parse_errors.load();
  return s;
}

void LiveApiShared::set_connected_at(std::optional<std::uint64_t> ms) {
  std::lock_guard lk(connected_at_mu_);
  connected_at_ms_ = ms;
}

void LiveApiShared::set_session(std::optional<json> session) {
  std::optional<json> old;
  {
    std::lock_guard lk(session_mu_);
    old = std::exchange(session_, std::move(session));
  }
}

std::shared_ptr<LiveApiShared> LiveApiState::registered() const {
  std::lock_guard lk(mu_);
  return registered_;
}

std::shared_ptr<LiveApiShared> LiveApiState::take() {
  std::lock_guard lk(mu_);
  return std::exchange(registered_, nullptr);
}

std::shared_ptr<LiveApiShared> LiveApiState::store(std::shared_ptr<LiveApiShared> run) {
  std::lock_guard lk(mu_);
  return std::exchange(registered_, std::move(run));
}

LiveApiStatus current_status(const LiveApiState& state) {
  const auto run = state.registered();
  if (!run) return empty_status();
  const char* text = run->failed ? "error" : run->connected ? "connected" : "listening";
  return run->status(text);
}

namespace {

LiveApiStatus stop_run(const std::shared_ptr<LiveApiShared>& run) {
  if (!run) return empty_status();
  LiveApiStatus snapshot = run->status("idle");
  run->request_shutdown();
  return snapshot;
}

// A listener on 127.0.0.1 that child processes do not inherit (an inherited one would keep the
// port taken after the run). The error is the system's text.
Result<tcp::acceptor> open_listener(const asio::any_io_executor& ex, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(text::errno_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Connections of an earlier run still closing must not keep the port from a restart.
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(text::errno_text(err));
  }
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail(text::error_code_text(ec));
  }
  return acceptor;
}

}  // namespace

LiveApiStatus stop_receiver(LiveApiState& state) { return stop_run(state.take()); }

LiveApiStatus stop_and_report(LiveApiState& state, const Callbacks& callbacks) {
  std::lock_guard control(state.control);
  auto run = state.take();
  LiveApiStatus status = run ? run->status("idle") : empty_status();
  // Told before the shutdown is asked for: a connection that ends on it tells its own closing
  // status after this one, so the last status heard is never the stale snapshot.
  if (callbacks.on_status) callbacks.on_status(status);
  if (run) run->request_shutdown();
  return status;
}

namespace {
std::atomic<std::uint64_t> g_bind_attempts{0};
}  // namespace

std::uint64_t bind_attempts() { return g_bind_attempts.load(std::memory_order_relaxed); }

Result<LiveApiStatus> start_receiver(LiveApiState& state, std::optional<std::uint16_t> requested, Callbacks callbacks) {
  const std::uint16_t port = requested.value_or(kDefaultPort);
  if (port < kLowestPort) return fail(fmt::format("端口 {} 超出允许范围（{}-65535）", port, kLowestPort));

  std::lock_guard control(state.control);
  const auto earlier = state.take();
  stop_run(earlier);
  // A stopped run's accept loop closes its listener only once it has seen the signal.
  const int attempts = earlier ? 3 : 1;
  auto strand = asio::make_strand(runtime::executor());
  std::optional<tcp::acceptor> listener;
  std::string last_error;
  for (int i = 0; i < attempts; ++i) {
    g_bind_attempts.fetch_add(1, std::memory_order_relaxed);
    auto opened = open_listener(strand, port);
    if (opened) {
      listener.emplace(std::move(*opened));
      break;
    }
    last_error = fmt::format("LiveAPI 端口 {} 绑定失败：{}", port, opened.error());
    if (i + 1 < attempts) std::this_thread::sleep_for(std::chrono::milliseconds(100 * (i + 1)));
  }
  if (!listener) return fail(std::move(last_error));

  auto run = std::make_shared<LiveApiShared>(port);
  // Starts are serialised, so nothing should be registered here; should anything be, it is stopped
  // rather than left listening where no stop can reach it.
  stop_run(state.store(run));
  async::TaskHandle::spawn_on(strand, accept_loop(std::move(*listener), run, run->subscribe(), callbacks)).release();
  LiveApiStatus status = run->status("listening");
  if (callbacks.on_status) callbacks.on_status(status);
  return status;
}

void emit_status(const LiveApiStatus& status) { events::emit_all("liveapi-status", status.to_json()); }
void emit_event(const json& value) { events::emit_all("liveapi-event", value); }
Callbacks app_callbacks() { return Callbacks{emit_status, emit_event}; }

// ---- Background side --------------------------------------------------------------------------------

namespace {

// The receiver's three diagnostic lines go to standard error, one whole line per write.
void diagnostic(std::string line) {
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string error_text(const boost::system::error_code& ec) { return text::error_code_text(ec); }

// Ends once the run's shutdown signal reads true (or nobody can set it any more).
runtime::Task<void> stopped(async::WatchReceiver<bool>& shutdown) {
  for (;;) {
    const bool alive = co_await shutdown.changed();
    if (!alive) co_return;
    const bool value = shutdown.current();
    if (value) co_return;
  }
}

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

using Ws = websocket::stream<tcp::socket>;

// One admitted client. Every branch that ends the connection closes the socket first, so the
// operations of the other branches end too, whatever they are waiting in.
struct Connection {
  explicit Connection(tcp::socket s) : ws(std::move(s)) {}
  Ws ws;
  bool ending = false;

  void end() {
    ending = true;
    boost::system::error_code ec;
    beast::get_lowest_layer(ws).close(ec);
  }
};

enum class Handshake { Done, Failed, Stopped };

// Reads the upgrade request and answers it. A request that names an Origin comes from a web page
// (the game's client sends none) and is refused: no page in the user's browser may feed the app.
runtime::Task<Handshake> handshake(Connection& c) {
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  [[maybe_unused]] auto [rec, rn] =
      co_await http::async_read(c.ws.next_layer(), buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (rec) co_return Handshake::Failed;
  const auto& request = parser.get();
  if (request.find(http::field::origin) != request.end()) {
    http::response<http::string_body> refusal{http::status::forbidden, request.version()};
    refusal.set(http::field::content_type, "text/plain; charset=utf-8");
    refusal.keep_alive(false);
    refusal.body() = "网页不能连接游戏实时数据接收端";
    refusal.prepare_payload();
    auto [wec, wn] = co_await http::async_write(c.ws.next_layer(), refusal, asio::as_tuple(asio::use_awaitable));
    ignore_failure(!wec, "liveapi", "the refused connection is closed next whether or not the page arrived");
    co_return Handshake::Failed;
  }
  auto [aec] = co_await c.ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
  co_return aec ? Handshake::Failed : Handshake::Done;
}

// Ends the handshake when the time is up or the run stops: true for a stop.
runtime::Task<bool> handshake_guard(Connection& c, async::WatchReceiver<bool>& shutdown, Clock::duration limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await (stopped(shutdown) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // A timer that ended by cancellation means the handshake finished first: leave the socket be.
  if (first.index() == 1 && std::get<0>(std::get<1>(first))) co_return false;
  c.end();
  co_return first.index() == 0;
}

void handle_text(LiveApiShared& run, const Callbacks& cb, std::string_view text) {
  TextMessage m = classify_text(text);
  switch (m.kind) {
    case TextKind::TooLong:
    case TextKind::Invalid:
      ++run.events_received;
      ++run.parse_errors;
      return;
    case TextKind::Session:
      run.set_session(std::move(m.value));
      if (cb.on_status) cb.on_status(run.status("connected"));
      return;
    case TextKind::Event:
      ++run.events_received;
      ++run.events_forwarded;
      if (cb.on_event) cb.on_event(m.value);
      return;
  }
}

runtime::Task<void> reader(Connection& c, LiveApiShared& run, const Callbacks& cb) {
  beast::flat_buffer buffer;
  for (;;) {
    [[maybe_unused]] auto [ec, n] = co_await c.ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      const bool quiet = c.ending || ec == websocket::error::closed || ec == asio::error::eof;
      if (!quiet) diagnostic(fmt::format("[liveapi] 连接读取错误：{}", error_text(ec)));
      c.end();
      co_return;
    }
    const auto data = buffer.cdata();
    if (c.ws.got_text()) {
      handle_text(run, cb, std::string_view(static_cast<const char*>(data.data()), data.size()));
    } else {
      ++run.events_received;
      ++run.parse_errors;
      const json event = binary_event(std::span(static_cast<const std::uint8_t*>(data.data()), data.size()));
      if (cb.on_event) cb.on_event(event);
    }
    buffer.consume(buffer.size());
  }
}

// A ping at once, then one every period; a late tick moves the next one a full period on rather
// than sending a burst to catch up.
runtime::Task<void> pinger(Connection& c) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto due = Clock::now();
  for (;;) {
    timer.expires_at(due);
    auto [tec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (tec) co_return;
    const auto ticked = Clock::now();
    auto [pec] = co_await c.ws.async_ping({}, asio::as_tuple(asio::use_awaitable));
    if (pec) {
      c.end();
      co_return;
    }
    due = std::max(due, ticked) + kPingPeriod;
  }
}

runtime::Task<void> stop_watch(Connection& c, async::WatchReceiver<bool>& shutdown) {
  co_await stopped(shutdown);
  c.end();
}

}  // namespace

runtime::Task<void> handle_connection(tcp::socket stream, std::shared_ptr<LiveApiShared> run, Callbacks callbacks,
                                      async::WatchReceiver<bool> shutdown) {
  {
    auto c = std::make_unique<Connection>(std::move(stream));
    c->ws.read_message_max(kReadMessageMax);
    c->ws.auto_fragment(false);
    const auto limit = test_seams::seconds_or("VARO_TEST_LIVEAPI_HANDSHAKE_S", kHandshakeLimit);
    auto outcome = co_await (handshake(*c) || handshake_guard(*c, shutdown, limit));
    Handshake result = outcome.index() == 0   ? std::get<0>(outcome)
                       : std::get<1>(outcome) ? Handshake::Stopped
                                              : Handshake::Failed;
    if (result == Handshake::Failed) {
      ++run->events_received;
      ++run->parse_errors;
    }
    if (result == Handshake::Done) {
      run->set_connected_at(now_ms());
      if (callbacks.on_status) callbacks.on_status(run->status("connected"));
      co_await (reader(*c, *run, callbacks) || pinger(*c) || stop_watch(*c, shutdown));
    }
    // Releasing the stream closes the TCP connection; the program sends no close message of its own.
    c.reset();
  }
  callbacks.on_event = nullptr;
  const bool stopping = run->shutdown_requested();
  run->set_connected_at(std::nullopt);
  run->set_session(std::nullopt);
  run->connected = false;
  if (callbacks.on_status) callbacks.on_status(run->status(stopping ? "idle" : "listening"));
}

runtime::Task<void> accept_loop(tcp::acceptor listener, std::shared_ptr<LiveApiShared> run,
                                async::WatchReceiver<bool> shutdown, Callbacks callbacks) {
  std::uint32_t failures = 0;
  for (;;) {
    // Each client's task runs on a strand of its own.
    auto client_strand = asio::make_strand(runtime::executor());
    auto next =
        co_await (stopped(shutdown) || listener.async_accept(client_strand, asio::as_tuple(asio::use_awaitable)));
    if (next.index() == 0) break;
    auto [ec, socket] = std::move(std::get<1>(next));
    if (ec) {
      ++failures;
      if (failures >= kAcceptFailureLimit) {
        run->failed = true;
        diagnostic(fmt::format("[liveapi] accept 连续失败 {} 次，停止监听：{}", failures, error_text(ec)));
        break;
      }
      diagnostic(fmt::format("[liveapi] accept 失败（第 {} 次），退避后重试：{}", failures, error_text(ec)));
      auto pause = co_await (stopped(shutdown) || runtime::sleep_for(kAcceptBackoff));
      if (pause.index() == 0) break;
      continue;
    }
    failures = 0;
    if (run->connected.exchange(true)) {
      // The slot is taken: the newcomer is closed at once, and nothing is counted.
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    ignore_failure(::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC) == 0, "liveapi",
                   "the connection works; only a program started meanwhile could inherit it");
    auto ex = socket.get_executor();
    async::TaskHandle::spawn_on(ex, handle_connection(std::move(socket), run, callbacks, run->subscribe())).release();
  }
  boost::system::error_code ignored;
  listener.close(ignored);
}

}  // namespace varo::liveapi
