#include "share/server/serve.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>

#include "core/applog.hpp"

namespace varo::share::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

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

runtime::Task<void> connection_task(tcp::socket stream, ConnectionSlot slot,
                                    std::shared_ptr<const ViewerServerConfig> config,
                                    std::shared_ptr<SharePublisherState> publisher) {
  ConnectionSlot held = std::move(slot);
  co_await handle_connection(std::move(stream), std::move(config), std::move(publisher));
}

// The running connection tasks; dropping the set cancels every task still in it.
struct ConnectionSet {
  std::vector<async::TaskHandle> tasks;
  ~ConnectionSet() {
    for (auto& t : tasks) t.cancel();
  }
  void prune_finished() { std::erase_if(tasks, [](const async::TaskHandle& t) { return t.finished(); }); }
};

void close_now(tcp::socket& s) {
  boost::system::error_code ec;
  s.close(ec);
}

}  // namespace

runtime::Task<std::uint64_t> serve(std::shared_ptr<ViewerListeners> listeners, async::WatchReceiver<ServerPhase> phase,
                                   std::shared_ptr<std::atomic<std::size_t>> live,
                                   std::shared_ptr<SharePublisherState> publisher) {
  auto config = std::make_shared<const ViewerServerConfig>(listeners->settings);
  ConnectionSet set;
  std::uint64_t registered = 0;
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    if (phase.has_changed()) break;
    auto woke = co_await (phase.changed() || wait_for_connection(*listeners));
    // The phase wins over a connection that became ready at the same time; that connection stays
    // queued at the listener.
    if (woke.index() == 0 || phase.has_changed()) break;
    auto got = take_connection(*listeners);
    if (!got) break;  // accepting failed: nothing more is accepted in this session
    if (!got->stream) continue;
    tcp::socket& s = *got->stream;
    if (phase.current() != ServerPhase::Serving) {
      close_now(s);
      break;
    }
    if (live->load() >= kMaxConnections) {
      VARO_LOG("error", kModule, "[share] 并发连接已达上限 {}，拒绝新连接", kMaxConnections);
      close_now(s);
      set.prune_finished();
      continue;
    }
    ConnectionSlot slot(live);
    // Each connection on a strand of its own: its socket, its WebSocket and its timers share it.
    auto strand = asio::make_strand(runtime::executor());
    tcp::socket moved(strand);
    boost::system::error_code ec;
    const auto fd = s.release(ec);
    if (!ec) moved.assign(tcp::v4(), fd, ec);
    if (ec) continue;
    set.tasks.push_back(async::TaskHandle::spawn_on(strand, connection_task(std::move(moved), std::move(slot), config,
                                                                            publisher)));
    ++registered;
    set.prune_finished();
  }
  while (phase.current() != ServerPhase::CloseConnections && !phase.closed()) {
    const bool changed = co_await phase.changed();
    if (!changed) break;
  }
  for (auto& t : set.tasks) t.cancel();
  for (auto& t : set.tasks) co_await t.join();
  set.tasks.clear();
  co_return registered;
}

runtime::Task<void> local_server_task(std::shared_ptr<ViewerListeners> listeners, async::WatchReceiver<ServerPhase> phase,
                                      std::shared_ptr<SharePublisherState> publisher) {
  auto live = std::make_shared<std::atomic<std::size_t>>(0);
  const std::uint64_t registered = co_await serve(std::move(listeners), std::move(phase), live, std::move(publisher));
  VARO_LOG("info", kModule, "[share] 本地服务已停止接受连接（本轮共登记 {} 条观众连接，均已回收）", registered);
}

}  // namespace varo::share::server
