#include "share/server/serve.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/applog.hpp"
#include "share/server/http.hpp"

namespace varo::share::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kModule = "varo_vodorez_lib::share";

// One unit of the live-connection count, released exactly once with the connection's task,
// however that task ends (also when it is dropped before it ever ran).
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::shared_ptr<std::atomic<std::size_t>> live) : live_(std::move(live)) {
    live_->fetch_add(1);
  }
  ConnectionSlot(ConnectionSlot&& o) noexcept : live_(std::move(o.live_)) {}
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot() {
    if (live_) live_->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> live_;
};

// Admitted connections still reading their request head, by address; shared by the accept loop
// and the connections, which run on strands of their own.
class HeadCounts {
 public:
  std::size_t of(const std::string& address) {
    std::lock_guard lk(mu_);
    auto it = counts_.find(address);
    return it == counts_.end() ? 0 : it->second;
  }
  void add(const std::string& address) {
    std::lock_guard lk(mu_);
    ++counts_[address];
  }
  void remove(const std::string& address) {
    std::lock_guard lk(mu_);
    if (auto it = counts_.find(address); it != counts_.end() && --it->second == 0) counts_.erase(it);
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::size_t> counts_;
};

// One connection's place among those still reading their head: given back once the head is whole,
// or with the connection, whichever comes first.
class HeadToken {
 public:
  HeadToken(std::shared_ptr<HeadCounts> counts, std::string address)
      : counts_(std::move(counts)), address_(std::move(address)) {
    counts_->add(address_);
  }
  HeadToken(const HeadToken&) = delete;
  HeadToken& operator=(const HeadToken&) = delete;
  ~HeadToken() { release(); }
  void release() {
    if (counts_) counts_->remove(address_);
    counts_.reset();
  }

 private:
  std::shared_ptr<HeadCounts> counts_;
  std::string address_;
};

runtime::Task<void> connection_task(tcp::socket stream, ConnectionSlot slot, std::shared_ptr<HeadToken> head,
                                    Clock::time_point head_deadline, std::shared_ptr<const ViewerServerConfig> config,
                                    std::shared_ptr<SharePublisherState> publisher) {
  ConnectionSlot held = std::move(slot);
  // A named local, not a temporary of the co_await expression: GCC 12 destroys a capturing closure
  // built there twice, and the second time freed the head token this frame still uses.
  std::function<void()> head_complete = [head] { head->release(); };
  co_await handle_connection(std::move(stream), std::move(config), std::move(publisher), head_deadline,
                             std::move(head_complete));
  head->release();
}

// The running connection tasks; dropping the set cancels every task still in it.
struct ConnectionSet {
  std::vector<async::TaskHandle> tasks;
  ~ConnectionSet() {
    for (auto& t : tasks) t.cancel();
  }
  void prune_finished() {
    std::erase_if(tasks, [](const async::TaskHandle& t) { return t.finished(); });
  }
};

void close_now(tcp::socket& s) {
  boost::system::error_code ec;
  s.close(ec);
}

std::string peer_address(const tcp::socket& s) {
  boost::system::error_code ec;
  const auto ep = s.remote_endpoint(ec);
  return ec ? std::string() : ep.address().to_string();
}

// Something to read (or the peer's end) is there without waiting.
bool has_input(tcp::socket& s) {
  pollfd p{s.native_handle(), POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && p.revents != 0;
}

// The peer has ended (or broken) a socket that never sent a byte.
bool peer_gone(tcp::socket& s) {
  char c;
  const ssize_t n = ::recv(s.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// The whole request head is already there: such a socket needs no time of its own to read it.
bool has_whole_head(tcp::socket& s) {
  std::array<char, kPeekBytes> buf;
  const ssize_t n = ::recv(s.native_handle(), buf.data(), buf.size(), MSG_PEEK | MSG_DONTWAIT);
  return n > 0 && std::string_view(buf.data(), static_cast<std::size_t>(n)).find("\r\n\r\n") != std::string_view::npos;
}

// An accepted socket that has not been given a slot yet.
struct Waiting {
  tcp::socket stream;
  Clock::time_point since;
  std::string address;
};

// How often the waiting room is looked at while it holds sockets.
constexpr std::chrono::milliseconds kWaitingPoll{50};

// The accepted sockets still waiting for a slot, and the connections that have one.
struct WaitingRoom {
  std::shared_ptr<std::atomic<std::size_t>> live;
  std::shared_ptr<SharePublisherState> publisher;
  std::shared_ptr<const ViewerServerConfig> config;
  std::shared_ptr<HeadCounts> heads = std::make_shared<HeadCounts>();
  ConnectionSet set;
  std::deque<Waiting> waiting;
  std::uint64_t registered = 0;
  bool full_told = false;
  // Addresses whose waiting share is full, told once until it has room again.
  std::set<std::string> crowded;

  // A socket that has spoken gets a slot when one is free and its address is not already reading
  // too many heads; a silent one waits, and leaves at the head deadline counted from its arrival.
  void admit_ready() {
    const auto now = Clock::now();
    for (auto it = waiting.begin(); it != waiting.end();) {
      if (now >= it->since + kHeadDeadline || (has_input(it->stream) && peer_gone(it->stream))) {
        close_now(it->stream);
        it = waiting.erase(it);
        continue;
      }
      // The cap per address holds connections that would still read their head; one whose head
      // is whole goes in whenever a slot is free, whatever else its address has opened.
      if (!has_input(it->stream) || live->load() >= kMaxConnections ||
          (heads->of(it->address) >= kHeadsPerAddress && !has_whole_head(it->stream))) {
        ++it;
        continue;
      }
      ConnectionSlot slot(live);
      auto head = std::make_shared<HeadToken>(heads, it->address);
      // Each connection on a strand of its own: its socket, its WebSocket and its timers share it.
      auto strand = asio::make_strand(runtime::executor());
      tcp::socket moved(strand);
      boost::system::error_code ec;
      const auto fd = it->stream.release(ec);
      if (!ec) moved.assign(tcp::v4(), fd, ec);
      const auto since = it->since;
      it = waiting.erase(it);
      if (ec) continue;
      set.tasks.push_back(
          async::TaskHandle::spawn_on(strand, connection_task(std::move(moved), std::move(slot), std::move(head),
                                                              since + kHeadDeadline, config, publisher)));
      ++registered;
    }
    set.prune_finished();
    if (live->load() < kMaxConnections) full_told = false;
  }

  // A newcomer queues, unless its address or the room is full.
  void take(tcp::socket& s) {
    std::string address = peer_address(s);
    admit_ready();  // what has left or can go in no longer counts as waiting
    const auto from_there =
        std::count_if(waiting.begin(), waiting.end(), [&](const Waiting& w) { return w.address == address; });
    // A full share of one address makes room by its oldest socket without a whole head, not
    // by the newcomer: through the tunnel every viewer has the flood's (loopback) address, and
    // a browser sends its request at once while a flood's sockets sit.
    auto oldest = waiting.end();
    if (static_cast<std::size_t>(from_there) >= kWaitingPerAddress)
      oldest = std::find_if(waiting.begin(), waiting.end(),
                            [&](Waiting& w) { return w.address == address && !has_whole_head(w.stream); });
    if (static_cast<std::size_t>(from_there) < kWaitingPerAddress) crowded.erase(address);
    if (oldest != waiting.end()) {
      if (crowded.insert(address).second)
        VARO_LOG("warn", kModule, "[share] 来自 {} 的未发请求连接已达 {} 条，新连接到来时关闭其中最早的一条", address,
                 kWaitingPerAddress);
      close_now(oldest->stream);
      waiting.erase(oldest);
    }
    if (static_cast<std::size_t>(from_there) >= kWaitingPerAddress && oldest == waiting.end()) {
      VARO_LOG("warn", kModule, "[share] 来自 {} 的未发请求连接已达 {} 条，拒绝新连接", address, kWaitingPerAddress);
      close_now(s);
    } else if (waiting.size() >= kWaitingTotal) {
      VARO_LOG("error", kModule, "[share] 并发连接已达上限 {}，拒绝新连接", kMaxConnections);
      close_now(s);
    } else {
      waiting.push_back(Waiting{std::move(s), Clock::now(), std::move(address)});
    }
  }

  void tell_when_full() {
    if (live->load() >= kMaxConnections && !full_told && !waiting.empty()) {
      full_told = true;
      VARO_LOG("warn", kModule, "[share] 并发连接已达上限 {}，新连接排队等候空位", kMaxConnections);
    }
  }
};

}  // namespace

runtime::Task<std::uint64_t> serve(std::shared_ptr<ViewerListeners> listeners, async::WatchReceiver<ServerPhase> phase,
                                   std::shared_ptr<std::atomic<std::size_t>> live,
                                   std::shared_ptr<SharePublisherState> publisher) {
  WaitingRoom room{live, publisher, std::make_shared<const ViewerServerConfig>(listeners->settings)};
  using namespace asio::experimental::awaitable_operators;

  for (;;) {
    if (phase.has_changed()) break;
    asio::steady_timer tick(runtime::executor(),
                            room.waiting.empty() ? Clock::duration(std::chrono::hours(1)) : kWaitingPoll);
    auto woke = co_await (phase.changed() || wait_for_connection(*listeners) || tick.async_wait(asio::use_awaitable));
    // The phase wins over a connection that became ready at the same time; that connection stays
    // queued at the listener.
    if (woke.index() == 0 || phase.has_changed()) break;
    if (woke.index() == 1) {
      auto got = take_connection(*listeners);
      if (!got) break;  // accepting failed: nothing more is accepted in this session
      if (got->stream) {
        tcp::socket& s = *got->stream;
        if (phase.current() != ServerPhase::Serving) {
          close_now(s);
          break;
        }
        room.take(s);
      }
    }
    room.admit_ready();
    room.tell_when_full();
  }
  for (auto& w : room.waiting) close_now(w.stream);
  room.waiting.clear();
  while (phase.current() != ServerPhase::CloseConnections && !phase.closed()) {
    const bool changed = co_await phase.changed();
    if (!changed) break;
  }
  for (auto& t : room.set.tasks) t.cancel();
  for (auto& t : room.set.tasks) co_await t.join();
  room.set.tasks.clear();
  co_return room.registered;
}

runtime::Task<void> local_server_task(std::shared_ptr<ViewerListeners> listeners,
                                      async::WatchReceiver<ServerPhase> phase,
                                      std::shared_ptr<SharePublisherState> publisher) {
  auto live = std::make_shared<std::atomic<std::size_t>>(0);
  const std::uint64_t registered = co_await serve(std::move(listeners), std::move(phase), live, std::move(publisher));
  VARO_LOG("info", kModule, "[share] 本地服务已停止接受连接（本轮共登记 {} 条观众连接，均已回收）", registered);
}

}  // namespace varo::share::server
