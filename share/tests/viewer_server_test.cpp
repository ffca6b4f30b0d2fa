// The viewer server on real loopback sockets: HTTP requests as a browser or curl sends them, the
// signalling WebSocket, the connection limit, slow and idle clients, and the phases that end it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/runtime.hpp"
#include "media/tests/test_support.hpp"
#include "share/publishing/stand_in_peer.hpp"
#include "share/server/serve.hpp"
#include "share/tests/ws_client.hpp"

using namespace varo;
using namespace varo::share;
using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

// `receive_buffer` > 0: the socket's receive buffer, set before it connects.
int connect_to(std::uint16_t port, int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes (or the time runs out).
std::string read_all(int fd, std::chrono::milliseconds limit = 3000ms) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string talk(std::uint16_t port, const std::string& request) {
  const int fd = connect_to(port);
  if (fd < 0) return "<no connection>";
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string r = read_all(fd);
  ::close(fd);
  return r;
}

std::string get(std::uint16_t port, const std::string& target, const std::string& extra = "") {
  return talk(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra + "\r\n");
}

std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

struct Server {
  std::shared_ptr<SharePublisherState> publisher;
  std::shared_ptr<ViewerListeners> listeners;
  async::WatchSender<ServerPhase> phase;
  async::TaskHandle task;
  std::uint16_t port = 0;

  explicit Server(std::optional<std::string> code = std::string("pw"), std::string bind = "127.0.0.1") {
    runtime::start(4, 4);
    set_viewer_peer_factory(stand_in::make_factory());
    auto [tx, rx] = async::make_channel<ViewerPeerEvent>();
    SharePublisherState::Init init;
    init.viewer_events = tx;
    publisher = std::make_shared<SharePublisherState>(std::move(init));
    ViewerServerConfig cfg;
    cfg.room = "abc";
    cfg.access_code = std::move(code);
    cfg.bind_address = std::move(bind);
    auto l = bind_viewer_listeners(cfg);
    EXPECT_TRUE(l) << l.error();
    listeners = *l;
    port = listeners->port;
    auto [ptx, prx] = async::make_watch<ServerPhase>(ServerPhase::Serving);
    phase = std::move(ptx);
    task = async::TaskHandle::spawn(server::local_server_task(listeners, std::move(prx), publisher));
    listeners.reset();
  }
  ~Server() { stop(); }
  void stop() {
    if (!task) return;
    phase.set(ServerPhase::CloseConnections);
    EXPECT_TRUE(runtime::block_on(task.join_for(3s)));
    task.release();
    set_viewer_peer_factory(nullptr);
  }
};

TEST(ViewerServer, HttpTable) {
  Server s;
  const std::string ok_page = get(s.port, "/r/abc?k=pw");
  EXPECT_EQ(status_line(ok_page), "HTTP/1.1 200 OK");
  EXPECT_NE(ok_page.find("Cache-Control: no-store\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_EQ(ok_page.find("__ROOM"), std::string::npos);
  EXPECT_EQ(ok_page.find("__ICE_SERVERS__"), std::string::npos);
  EXPECT_EQ(status_line(get(s.port, "/")), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(status_line(get(s.port, "/r/abc?k=nope")), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(status_line(get(s.port, "/missing")), "HTTP/1.1 404 Not Found");
  const std::string health = talk(s.port, "HEAD /healthz HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(health), "HTTP/1.1 200 OK");
  EXPECT_TRUE(health.ends_with("\r\n\r\n{\"ok\":true}"));
  // A foreign page may not use the server, and says so in the log.
  EXPECT_EQ(get(s.port, "/r/abc?k=pw", "Origin: http://evil.example\r\n"), "");
  EXPECT_TRUE(media::testsupport::eventually([] {
    return media::testsupport::log_count("拒绝来源不一致的连接") > 0 &&
           media::testsupport::log_count("Origin 与 Host 不同源") > 0;
  }));
  // An upgrade without the code is refused with the page's 403.
  EXPECT_EQ(status_line(get(s.port, "/ws", "Upgrade: websocket\r\nConnection: Upgrade\r\n")), "HTTP/1.1 403 Forbidden");
}

TEST(ViewerServer, HeadThatNeverEndsIsDropped) {
  Server s;
  // Over the limit without the blank line: closed without an answer.
  EXPECT_EQ(talk(s.port, "GET / HTTP/1.1\r\nX: " + std::string(9000, 'a')), "");
  // Started but never finished: closed at the deadline, without an answer.
  const int fd = connect_to(s.port);
  (void)!::send(fd, "GET / HT", 8, MSG_NOSIGNAL);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(read_all(fd, 8000ms), "");
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 4500ms);
  EXPECT_LE(waited, 8000ms);
  ::close(fd);
}

// A socket from a loopback address of the test's choosing, so that "another client" is another address.
int connect_from(std::uint16_t port, const char* source) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string get_from(std::uint16_t port, const char* source, const std::string& target) {
  const int fd = connect_from(port, source);
  if (fd < 0) return "<no connection>";
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string r = read_all(fd, 8000ms);
  ::close(fd);
  return r;
}

// True once the server has closed the socket (it reads as ended).
bool closed_by_server(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

TEST(ViewerServer, IdleSocketsCannotHoldTheSlots) {
  Server s;
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(connect_to(s.port));
  // One address may keep 16 silent sockets waiting; the rest are closed at once.
  std::size_t closed = 0;
  for (int fd : idle) closed += closed_by_server(fd, 200ms) ? 1 : 0;
  EXPECT_EQ(closed, 40 - kWaitingPerAddress);
  // Silent sockets hold no slot: a viewer's first request is answered, no retry needed — from
  // another address and from the same one.
  EXPECT_EQ(status_line(get_from(s.port, "127.0.0.2", "/healthz")), "HTTP/1.1 200 OK");
  for (int fd : idle) ::close(fd);
  idle.clear();
  for (int i = 0; i < 10; ++i) idle.push_back(connect_to(s.port));
  EXPECT_EQ(status_line(get(s.port, "/healthz")), "HTTP/1.1 200 OK");
  // The waiting ones leave at the head deadline.
  for (int fd : idle) EXPECT_TRUE(closed_by_server(fd, 8000ms));
  for (int fd : idle) ::close(fd);
}

TEST(ViewerServer, OneClientReopeningSocketsKeepsNobodyOut) {
  Server s;
  // Every round: 40 fresh sockets that send half a request head and stall, then a viewer.
  for (int round = 0; round < 3; ++round) {
    std::vector<int> flood;
    for (int i = 0; i < 40; ++i) {
      const int fd = connect_to(s.port);
      if (fd >= 0) (void)!::send(fd, "GET / HT", 8, MSG_NOSIGNAL);
      flood.push_back(fd);
    }
    EXPECT_EQ(status_line(get_from(s.port, "127.0.0.3", "/healthz")), "HTTP/1.1 200 OK") << "round " << round;
    for (int fd : flood)
      if (fd >= 0) ::close(fd);
  }
  // Once the flood is gone, its own address is served as well.
  EXPECT_EQ(status_line(get(s.port, "/healthz")), "HTTP/1.1 200 OK");
}

// A socket whose receive buffer is as small as the system allows: an answer larger than that
// stays in the server's send queue while the client does not read.
int connect_not_reading(std::uint16_t port) { return connect_to(port, 1); }

TEST(ViewerServer, OneClientFloodingInEveryFormKeepsNobodyOut) {
  Server s;
  const std::string whole_head = "GET /viewer-audio.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string upgrade_start = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n";
  struct Form {
    const char* name;
    std::function<int()> open;
  };
  const std::vector<Form> forms{
      {"whole head, answer never read",
       [&] {
         const int fd = connect_not_reading(s.port);
         if (fd >= 0) (void)!::send(fd, whole_head.data(), whole_head.size(), MSG_NOSIGNAL);
         return fd;
       }},
      {"upgrade left half-open",
       [&] {
         const int fd = connect_to(s.port);
         if (fd >= 0) (void)!::send(fd, upgrade_start.data(), upgrade_start.size(), MSG_NOSIGNAL);
         return fd;
       }},
      {"TLS hello",
       [&] {
         const int fd = connect_to(s.port);
         const char hello[] = "\x16\x03\x01\x00\xc8\x01\x00\x00\xc4\x03\x03";
         if (fd >= 0) (void)!::send(fd, hello, sizeof hello - 1, MSG_NOSIGNAL);
         return fd;
       }},
      {"one byte",
       [&] {
         const int fd = connect_to(s.port);
         if (fd >= 0) (void)!::send(fd, "G", 1, MSG_NOSIGNAL);
         return fd;
       }},
      {"silent", [&] { return connect_to(s.port); }},
  };
  for (const auto& form : forms) {
    // Two rounds of 40, the first still open while the second comes, as a client reopening them
    // does. A viewer comes from another address, and from the flood's own: through the tunnel every
    // viewer has the same loopback address as the flood.
    std::vector<int> flood;
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < 40; ++i) flood.push_back(form.open());
      EXPECT_EQ(status_line(get_from(s.port, "127.0.0.3", "/healthz")), "HTTP/1.1 200 OK")
          << form.name << ", round " << round;
      EXPECT_EQ(status_line(get_from(s.port, "127.0.0.1", "/healthz")), "HTTP/1.1 200 OK")
          << form.name << ", round " << round << ", from the flood's address";
    }
    for (int fd : flood)
      if (fd >= 0) ::close(fd);
  }
}

struct WsClient : testsupport::WsClient {
  explicit WsClient(std::uint16_t port, const std::string& target = "/ws?k=pw") : testsupport::WsClient(port, target) {}
};

TEST(ViewerServer, WebSocketTable) {
  Server s;
  {
    WsClient c(s.port);
    EXPECT_EQ(c.ask(R"({"type":"ping"})"), R"({"type":"pong"})");
    EXPECT_TRUE(c.ask("hello").starts_with(R"({"message":"信令消息不是合法 JSON：)"));
    EXPECT_EQ(c.ask(R"({"type":"nope"})"), R"({"message":"不支持的信令类型：nope","type":"error"})");
    const std::string answer = c.ask(R"({"type":"offer","sdp":"v=0\r\n"})");
    EXPECT_NE(answer.find(R"("type":"answer","viewerId":1})"), std::string::npos) << answer;
    // A binary message is ignored; the socket answers the next text.
    c.ws.binary(true);
    c.ws.write(boost::asio::buffer(std::string("\x01\x02")));
    EXPECT_EQ(c.ask(R"({"type":"ping"})"), R"({"type":"pong"})");
    // Over 1 MiB ends the socket.
    c.ws.text(true);
    boost::system::error_code ec;
    c.ws.write(boost::asio::buffer(std::string(1'048'577, 'x')), ec);
    beast::flat_buffer b;
    c.ws.read(b, ec);
    EXPECT_TRUE(ec);
  }
  EXPECT_TRUE(media::testsupport::eventually([] { return media::testsupport::log_count("读取信令消息失败：") > 0; }));
  // A page that goes away is the peer closing, not a fault.
  const auto errors_before = media::testsupport::log_count("ERROR");
  {
    WsClient c(s.port);
    EXPECT_EQ(c.ask(R"({"type":"ping"})"), R"({"type":"pong"})");
    linger hard{1, 0};  // a reset, as a killed browser leaves it
    ::setsockopt(c.ws.next_layer().native_handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    boost::system::error_code ignored;
    c.ws.next_layer().close(ignored);
  }
  EXPECT_TRUE(media::testsupport::eventually([] { return media::testsupport::log_count("信令连接已结束") >= 1; }));
  EXPECT_EQ(media::testsupport::log_count("ERROR"), errors_before);
  // Closing the socket keeps the viewer it made.
  EXPECT_EQ(connected_viewer_count(*s.publisher), 1u);
  // Any upgrade path reaches signalling once the code passes; without it the handshake is refused.
  EXPECT_NO_THROW(WsClient(s.port, "/anything?k=pw"));
  EXPECT_THROW(WsClient(s.port, "/ws"), boost::system::system_error);
}

// Offers as a page does; the answer names the viewer the offer made.
void offers_as_viewer(WsClient& c, int id) {
  const std::string answer = c.ask(R"({"type":"offer","sdp":"v=0\r\n"})");
  EXPECT_NE(answer.find("\"viewerId\":" + std::to_string(id)), std::string::npos) << answer;
}

// Two pages with a viewer each; the second leaves as `leave` has it. Only its viewer goes.
void second_page_leaves(Server& s, WsClient& stays, const std::function<void(WsClient&)>& leave) {
  offers_as_viewer(stays, 1);
  {
    WsClient leaves(s.port);
    offers_as_viewer(leaves, 2);
    EXPECT_EQ(connected_viewer_count(*s.publisher), 2u);
    leave(leaves);
  }
  // The viewer leaves the table before its goodbye is logged: wait for the line, not the table.
  const std::string gone = "观众 #2 的页面已关闭，移出观众表";
  EXPECT_TRUE(media::testsupport::eventually([&] { return media::testsupport::log_count(gone) > 0; }));
  EXPECT_EQ(connected_viewer_count(*s.publisher), 1u);
  EXPECT_TRUE(s.publisher->viewers.with([](const auto& m) { return m.contains(1); }).value_or(false));
  EXPECT_EQ(media::testsupport::log_count(gone), 1u);
}

TEST(ViewerServer, APageThatSaysGoodbyeTakesOnlyItsOwnViewers) {
  Server s;
  WsClient stays(s.port);
  // A reload: the old page closes its socket properly, then the new page connects.
  second_page_leaves(s, stays, [](WsClient& c) { c.ws.close(beast::websocket::close_code::going_away); });
  // A socket that created nobody takes nobody with it.
  const auto ended = media::testsupport::log_count("信令连接已结束");
  {
    WsClient idle(s.port);
    EXPECT_EQ(idle.ask(R"({"type":"ping"})"), R"({"type":"pong"})");
    idle.ws.close(beast::websocket::close_code::normal);
  }
  EXPECT_TRUE(media::testsupport::eventually([&] { return media::testsupport::log_count("信令连接已结束") > ended; }));
  EXPECT_EQ(connected_viewer_count(*s.publisher), 1u);
}

TEST(ViewerServer, APageGoneRightAfterItsCloseFrameStillSaidGoodbye) {
  Server s;
  WsClient stays(s.port);
  // A reloading page: its close frame (1000, masked with a zero key) goes out, and the page is gone
  // before the server's end of the closing is over. Once the server's answering close frame is in,
  // the connection is reset, which ends the server's read with that reset.
  second_page_leaves(s, stays, [](WsClient& c) {
    auto& sock = c.ws.next_layer();
    const unsigned char frame[] = {0x88, 0x82, 0, 0, 0, 0, 0x03, 0xE8};
    boost::asio::write(sock, boost::asio::buffer(frame));
    unsigned char head[2] = {0, 0};
    boost::system::error_code ec;
    boost::asio::read(sock, boost::asio::buffer(head), ec);
    EXPECT_EQ(head[0], 0x88) << ec.message();
    const linger reset{1, 0};
    ASSERT_EQ(setsockopt(sock.native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    sock.close();
  });
}

TEST(ViewerServer, PhaseOneKeepsViewersAndPhaseTwoEndsThem) {
  Server s;
  WsClient c(s.port);
  EXPECT_EQ(c.ask(R"({"type":"ping"})"), R"({"type":"pong"})");
  s.phase.set(ServerPhase::StopAccepting);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(c.ask(R"({"type":"ping"})"), R"({"type":"pong"})");  // the admitted socket goes on
  s.stop();
  EXPECT_TRUE(media::testsupport::eventually(
      [] { return media::testsupport::log_count("本地服务已停止接受连接（本轮共登记") > 0; }));
  boost::system::error_code ec;
  beast::flat_buffer b;
  c.ws.read(b, ec);
  EXPECT_TRUE(ec);
}

TEST(ViewerListeners, BindRules) {
  runtime::start(4, 4);
  auto bind = [](std::string address, std::uint16_t port = 0) {
    ViewerServerConfig c;
    c.room = "r";
    c.bind_address = std::move(address);
    c.port = port;
    return bind_viewer_listeners(c);
  };
  auto any = bind("0.0.0.0");
  ASSERT_TRUE(any);
  EXPECT_FALSE((*any)->loopback);
  auto lo = bind("127.0.0.2");
  ASSERT_TRUE(lo);
  EXPECT_FALSE((*lo)->loopback);
  EXPECT_EQ(bind("localhost").error(), "监听地址不合法：invalid socket address syntax");
  auto v6 = bind("[::]");
  ASSERT_FALSE(v6);
  EXPECT_TRUE(v6.error().starts_with("无法监听 [::]:0：")) << v6.error();
  EXPECT_TRUE(needs_loopback_listener("192.168.1.20"));
  EXPECT_TRUE(needs_loopback_listener("not-an-address"));
  // The same port taken: the primary listener fails with the address and the system's text.
  auto taken = bind("127.0.0.1", (*lo)->port);
  ASSERT_TRUE(taken) << "127.0.0.1 and 127.0.0.2 are different addresses";
  auto clash = bind("127.0.0.2", (*lo)->port);
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().starts_with(fmt::format("无法监听 127.0.0.2:{}：", (*lo)->port))) << clash.error();
}

}  // namespace
