// The receiver as the game's client meets it: real sockets on 127.0.0.1, a WebSocket client in the
// test, and callbacks that record what the windows would get.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/runtime.hpp"
#include "liveapi/receiver.hpp"

namespace varo::liveapi {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// What the windows would have received, in order.
class Recorder {
 public:
  struct Item {
    std::string kind;  // "status" or "event"
    json payload;
  };
  Callbacks callbacks(std::shared_ptr<Recorder> self) {
    return Callbacks{[self](const LiveApiStatus& s) { self->push("status", s.to_json()); },
                     [self](const json& e) { self->push("event", e); }};
  }
  // Waits until `count` items arrived; false after `limit`.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return items_.size() >= count; });
  }
  std::vector<Item> items() {
    std::lock_guard lk(mu_);
    return items_;
  }
  std::size_t size() {
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  void push(std::string kind, json payload) {
    {
      std::lock_guard lk(mu_);
      items_.push_back({std::move(kind), std::move(payload)});
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Item> items_;
};

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Whether something can bind the port now (that is, nothing listens on it).
bool port_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// A plain TCP connection; true when the peer closes it within `limit`.
int raw_connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}
bool raw_closed_within(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char buf[512];
  return ::recv(fd, buf, sizeof buf, 0) <= 0;
}

// The game's side: a WebSocket client that keeps a read going (so pings are answered and seen).
class Client {
 public:
  // The HTTP status of a refused handshake, 101 when accepted.
  int connect(std::uint16_t port, std::vector<std::pair<std::string, std::string>> headers = {}) {
    tcp::socket& s = ws_.next_layer();
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    ws_.read_message_max(64u << 20);
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& r) {
      for (const auto& [k, v] : headers) r.set(k, v);
    }));
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) pings_.push_back(std::chrono::steady_clock::now());
    });
    websocket::response_type res;
    boost::system::error_code ec;
    ws_.handshake(res, "127.0.0.1", "/", ec);
    if (ec) return res.result_int() ? static_cast<int>(res.result_int()) : -1;
    connected_at_ = std::chrono::steady_clock::now();
    read_next();
    return 101;
  }
  bool send(const std::string& bytes, bool text = true) {
    ws_.text(text);
    bool done = false;
    boost::system::error_code result;
    ws_.async_write(asio::buffer(bytes), [&](boost::system::error_code ec, std::size_t) {
      result = ec;
      done = true;
    });
    run_until([&] { return done; }, 10s);
    return done && !result;
  }
  // Runs the client until the server has closed the connection; false when still open at `limit`.
  bool closed_within(std::chrono::milliseconds limit) {
    run_until([&] { return closed_; }, limit);
    return closed_;
  }
  // Runs the client until `n` pings came; false when fewer came within `limit`.
  bool pings_within(std::size_t n, std::chrono::milliseconds limit) {
    run_until([&] { return pings_.size() >= n || closed_; }, limit);
    return pings_.size() >= n;
  }
  std::chrono::steady_clock::duration first_ping_delay() const { return pings_.at(0) - connected_at_; }
  bool closed() const { return closed_; }
  void drop() {
    boost::system::error_code ec;
    ws_.next_layer().close(ec);
    run_until([&] { return closed_; }, 2s);
  }

 private:
  void read_next() {
    ws_.async_read(buffer_, [this](boost::system::error_code ec, std::size_t) {
      if (ec) {
        closed_ = true;
        return;
      }
      buffer_.consume(buffer_.size());
      read_next();
    });
  }
  template <class Done>
  void run_until(Done done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    io_.restart();
    while (!done() && std::chrono::steady_clock::now() < end) io_.run_one_until(end);
  }
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
  beast::flat_buffer buffer_;
  bool closed_ = false;
  std::vector<std::chrono::steady_clock::time_point> pings_;
  std::chrono::steady_clock::time_point connected_at_;
};

std::string json_string_of(std::size_t bytes) { return "\"" + std::string(bytes - 2, 'a') + "\""; }

json status_json(const char* state, std::optional<std::uint16_t> port, std::uint64_t received, std::uint64_t forwarded,
                 std::uint64_t errors) {
  LiveApiStatus s;
  s.state = state;
  s.port = port;
  s.events_received = received;
  s.events_forwarded = forwarded;
  s.parse_errors = errors;
  return s.to_json();
}

class LiveApiReceiver : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime::start();
    port_ = free_port();
  }
  void TearDown() override { (void)stop_and_report(state_, {}); }
  Result<LiveApiStatus> start(std::optional<std::uint16_t> port) {
    return start_receiver(state_, port, rec_->callbacks(rec_));
  }
  Result<LiveApiStatus> start() { return start(port_); }

  LiveApiState state_;
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  std::uint16_t port_ = 0;
};

TEST_F(LiveApiReceiver, StartListensOnLoopbackAndReportsListening) {
  auto started = start();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->to_json(), status_json("listening", port_, 0, 0, 0));
  ASSERT_TRUE(rec_->wait_for(1));
  EXPECT_EQ(rec_->items()[0].payload, started->to_json());
  EXPECT_EQ(current_status(state_).to_json(), started->to_json());
  EXPECT_FALSE(port_free(port_));
  // The full key order of the status, nulls included.
  EXPECT_EQ(started->to_json().dump(),
            fmt::format(R"({{"state":"listening","port":{},"connectedAtMs":null,"session":null,"eventsReceived":0,)"
                        R"("eventsForwarded":0,"parseErrors":0}})",
                        port_));
}

TEST_F(LiveApiReceiver, PortsOutsideTheRangeAndTakenPortsAreRefused) {
  ASSERT_TRUE(start());
  auto low = start(1023);
  ASSERT_FALSE(low);
  EXPECT_EQ(low.error(), "端口 1023 超出允许范围（1024-65535）");
  // Nothing changed: the run still listens and no event was emitted.
  EXPECT_EQ(current_status(state_).state, "listening");
  EXPECT_EQ(rec_->size(), 1u);
  (void)stop_and_report(state_, {});

  // Another program's port: one attempt, the system's text, nothing registered.
  const std::uint16_t held = free_port();
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(held);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  const auto binds_before = bind_attempts();
  auto taken = start(held);
  ::close(holder);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), fmt::format("LiveAPI 端口 {} 绑定失败：地址已被占用", held));
  EXPECT_EQ(bind_attempts() - binds_before, 1u) << "no retry without an earlier run";
  EXPECT_EQ(current_status(state_).to_json(), empty_status().to_json());
}

TEST_F(LiveApiReceiver, RestartOnTheSamePortListensAgain) {
  ASSERT_TRUE(start());
  auto again = start();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->state, "listening");
  Client c;
  EXPECT_EQ(c.connect(port_), 101);
}

TEST_F(LiveApiReceiver, MessagesAreCountedAndForwardedByClass) {
  ASSERT_TRUE(start());
  Client c;
  ASSERT_EQ(c.connect(port_), 101);
  ASSERT_TRUE(rec_->wait_for(2));
  auto items = rec_->items();
  EXPECT_EQ(items[1].payload["state"], "connected");
  EXPECT_TRUE(items[1].payload["connectedAtMs"].is_number_unsigned());

  ASSERT_TRUE(c.send(R"({"gameVersion":"v1"})"));
  ASSERT_TRUE(c.send(R"({"category":"x"})"));
  ASSERT_TRUE(c.send("not json"));
  ASSERT_TRUE(c.send(std::string(10'000, '\x07'), false));
  ASSERT_TRUE(c.send(json_string_of(kMaxTextBytes)));
  ASSERT_TRUE(c.send(json_string_of(kMaxTextBytes + 1)));
  ASSERT_TRUE(c.send(R"({"apiVersion":null})"));
  ASSERT_TRUE(c.send("[1,2]"));
  ASSERT_TRUE(rec_->wait_for(8));
  // Give the last counted-but-not-emitted texts their time: a later event proves they were read.
  ASSERT_TRUE(c.send(R"({"category":"last"})"));
  ASSERT_TRUE(rec_->wait_for(9));

  items = rec_->items();
  EXPECT_EQ(items[2].kind, "status");
  EXPECT_EQ(items[2].payload["session"], json::parse(R"({"gameVersion":"v1"})"));
  EXPECT_EQ(items[2].payload["eventsReceived"], 0);
  EXPECT_EQ(items[3].kind, "event");
  EXPECT_EQ(items[3].payload, json::parse(R"({"category":"x"})"));
  EXPECT_EQ(items[4].payload["category"], "_binary_frame");
  EXPECT_EQ(items[4].payload["len"], 10'000);
  EXPECT_EQ(items[4].payload["data"].size(), 4'096u);
  EXPECT_EQ(items[5].payload, json(std::string(kMaxTextBytes - 2, 'a')));
  EXPECT_EQ(items[6].payload["session"], json::parse(R"({"apiVersion":null})"));
  EXPECT_EQ(items[7].payload, json::parse("[1,2]"));
  EXPECT_EQ(items[8].payload, json::parse(R"({"category":"last"})"));

  const auto status = current_status(state_);
  EXPECT_EQ(status.state, "connected");
  EXPECT_EQ(status.events_received, 7u);
  EXPECT_EQ(status.events_forwarded, 4u);
  EXPECT_EQ(status.parse_errors, 3u);
  EXPECT_FALSE(c.closed());
}

TEST_F(LiveApiReceiver, OneClientAtATimeAndCountersGoOn) {
  ASSERT_TRUE(start());
  Client first;
  ASSERT_EQ(first.connect(port_), 101);
  ASSERT_TRUE(first.send(R"({"category":"a"})"));
  ASSERT_TRUE(rec_->wait_for(3));

  const int second = raw_connect(port_);
  EXPECT_TRUE(raw_closed_within(second, 5s));
  ::close(second);
  EXPECT_EQ(current_status(state_).events_received, 1u);

  first.drop();
  ASSERT_TRUE(rec_->wait_for(4));
  auto items = rec_->items();
  EXPECT_EQ(items[3].payload, status_json("listening", port_, 1, 1, 0));

  Client next;
  ASSERT_EQ(next.connect(port_), 101);
  ASSERT_TRUE(next.send(R"({"category":"b"})"));
  ASSERT_TRUE(rec_->wait_for(6));
  EXPECT_EQ(current_status(state_).events_forwarded, 2u);
}

TEST_F(LiveApiReceiver, PagesAreRefusedAndCountedAsFailedHandshakes) {
  ASSERT_TRUE(start());
  Client page;
  EXPECT_EQ(page.connect(port_, {{"Origin", "http://example.invalid"}}), 403);
  ASSERT_TRUE(rec_->wait_for(2));
  EXPECT_EQ(rec_->items()[1].payload, status_json("listening", port_, 1, 0, 1));
  // The slot is free again.
  Client game;
  EXPECT_EQ(game.connect(port_), 101);
}

TEST_F(LiveApiReceiver, BadHandshakeVersionIsCountedAndTheListenerServesOn) {
  ASSERT_TRUE(start());
  Client old;
  EXPECT_NE(old.connect(port_, {{"Sec-WebSocket-Version", "12"}}), 101);
  ASSERT_TRUE(rec_->wait_for(2));
  EXPECT_EQ(current_status(state_).parse_errors, 1u);
  Client game;
  EXPECT_EQ(game.connect(port_), 101);
}

TEST_F(LiveApiReceiver, StalledHandshakeGivesTheSlotBackAndEndsOnStop) {
  ::setenv("VARO_TEST_LIVEAPI_HANDSHAKE_S", "1", 1);
  ASSERT_TRUE(start());
  const int stalled = raw_connect(port_);
  for (int i = 0; i < 500 && current_status(state_).state != "connected"; ++i) std::this_thread::sleep_for(10ms);
  const auto during = current_status(state_);
  EXPECT_EQ(during.state, "connected") << "a client before its handshake holds the slot";
  EXPECT_FALSE(during.connected_at_ms.has_value());
  EXPECT_TRUE(raw_closed_within(stalled, 5s));
  ::close(stalled);
  ASSERT_TRUE(rec_->wait_for(2));
  EXPECT_EQ(rec_->items()[1].payload, status_json("listening", port_, 1, 0, 1));

  // A stop reaches a client still in its handshake, and frees the port at once.
  ::setenv("VARO_TEST_LIVEAPI_HANDSHAKE_S", "60", 1);
  const int again = raw_connect(port_);
  for (int i = 0; i < 100 && current_status(state_).state != "connected"; ++i) std::this_thread::sleep_for(10ms);
  const auto stopped = stop_and_report(state_, {});
  EXPECT_EQ(stopped.state, "idle");
  EXPECT_TRUE(raw_closed_within(again, 5s));
  ::close(again);
  ASSERT_TRUE(rec_->wait_for(3));
  EXPECT_EQ(rec_->items()[2].payload["state"], "idle");
  bool freed = false;
  for (int i = 0; i < 200 && !freed; ++i) {
    freed = port_free(port_);
    if (!freed) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(freed);
  ::unsetenv("VARO_TEST_LIVEAPI_HANDSHAKE_S");
}

TEST_F(LiveApiReceiver, OverlappingStartsLeaveOneListenerThatOneStopEnds) {
  // Starts on different ports can all bind: only serialising them keeps the earlier runs stoppable.
  for (int round = 0; round < 5; ++round) {
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < 4; ++i) ports.push_back(free_port());
    std::vector<std::future<Result<LiveApiStatus>>> starts;
    for (auto port : ports) starts.push_back(std::async(std::launch::async, [this, port] { return start(port); }));
    for (auto& f : starts) EXPECT_TRUE(f.get());
    (void)stop_and_report(state_, {});
    for (auto port : ports) {
      bool freed = false;
      for (int i = 0; i < 200 && !freed; ++i) {
        freed = port_free(port);
        if (!freed) std::this_thread::sleep_for(10ms);
      }
      ASSERT_TRUE(freed) << "a run on " << port << " outlived the stop";
    }
  }
}

TEST_F(LiveApiReceiver, StopDuringAConnectionReportsIdleTwice) {
  ASSERT_TRUE(start());
  Client c;
  ASSERT_EQ(c.connect(port_), 101);
  ASSERT_TRUE(c.send(R"({"gameVersion":"v2"})"));
  ASSERT_TRUE(c.send(R"({"category":"x"})"));
  ASSERT_TRUE(rec_->wait_for(4));
  const auto stopped = stop_and_report(state_, {});
  EXPECT_EQ(stopped.state, "idle");
  EXPECT_TRUE(stopped.connected_at_ms.has_value());
  EXPECT_EQ(stopped.session, json::parse(R"({"gameVersion":"v2"})"));
  EXPECT_EQ(stopped.events_forwarded, 1u);
  EXPECT_TRUE(c.closed_within(5s));
  ASSERT_TRUE(rec_->wait_for(5));
  EXPECT_EQ(rec_->items()[4].payload, status_json("idle", port_, 1, 1, 0));
  EXPECT_EQ(current_status(state_).to_json(), empty_status().to_json());
  EXPECT_EQ(stop_and_report(state_, {}).to_json(), empty_status().to_json());
}

TEST_F(LiveApiReceiver, PingsComeAtOnce) {
  ASSERT_TRUE(start());
  Client c;
  ASSERT_EQ(c.connect(port_), 101);
  ASSERT_TRUE(c.pings_within(1, 5s));
  EXPECT_LT(c.first_ping_delay(), 1s);
  EXPECT_FALSE(c.pings_within(2, 2s)) << "the next ping is a full period away";
}

TEST_F(LiveApiReceiver, BadMessagesEndTheConnectionAndTheListenerServesOn) {
  ASSERT_TRUE(start());
  const std::vector<std::pair<std::string, bool>> bad = {
      {std::string(kReadMessageMax + 1, 'a'), false},  // beyond the WebSocket layer's own limit
      {std::string("\xc3\x28", 2), true},              // a text frame that is not UTF-8
  };
  std::size_t seen = 1;
  for (const auto& [bytes, text] : bad) {
    Client c;
    ASSERT_EQ(c.connect(port_), 101);
    ASSERT_TRUE(c.send(bytes, text));
    EXPECT_TRUE(c.closed_within(10s));
    // Connected, then the connection's closing status: the slot is free again.
    seen += 2;
    ASSERT_TRUE(rec_->wait_for(seen));
    EXPECT_EQ(rec_->items()[seen - 1].payload["state"], "listening");
  }
  Client c;
  ASSERT_EQ(c.connect(port_), 101);
  ASSERT_TRUE(c.send(R"({"category":"still"})"));
  ASSERT_TRUE(rec_->wait_for(seen + 2));
  EXPECT_EQ(rec_->items()[seen + 1].payload, json::parse(R"({"category":"still"})"));
  EXPECT_EQ(current_status(state_).events_received, 1u) << "messages the WebSocket layer refused are not counted";
}

}  // namespace
}  // namespace varo::liveapi
