#pragma once
// The game live-data receiver: a WebSocket server on 127.0.0.1 that admits one game client at a
// time and hands every event it sends to the app's windows. One run lasts from a successful start
// until the next stop or start; its record (LiveApiShared) is shared by the registered state, the
// accept loop and the connection task, and stopping a run only sets its shutdown signal.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "core/async.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "liveapi/messages.hpp"

namespace varo::liveapi {

inline constexpr std::uint16_t kDefaultPort = 7777;
inline constexpr std::uint16_t kLowestPort = 1024;
// The WebSocket layer's own bound on one message; bigger ones end the connection as a read error.
inline constexpr std::size_t kReadMessageMax = 16u << 20;
inline constexpr std::chrono::seconds kPingPeriod{20};
// A client that has not finished its handshake by then gives the slot back.
inline constexpr std::chrono::seconds kHandshakeLimit{10};
inline constexpr std::uint32_t kAcceptFailureLimit = 20;
inline constexpr std::chrono::milliseconds kAcceptBackoff{500};

// What the commands return and "liveapi-status" carries.
struct LiveApiStatus {
  std::string state = "idle";  // "idle", "listening", "connected", "error"
  std::optional<std::uint16_t> port;
  std::optional<std::uint64_t> connected_at_ms;
  std::optional<json> session;
  std::uint64_t events_received = 0;
  std::uint64_t events_forwarded = 0;
  std::uint64_t parse_errors = 0;

  // The keys in their fixed order.
  json to_json() const;
};

// One run of the receiver.
class LiveApiShared {
 public:
  explicit LiveApiShared(std::uint16_t port);

  LiveApiStatus status(std::string state) const;
  // A receiving side of the shutdown signal that has seen nothing yet.
  async::WatchReceiver<bool> subscribe() const { return shutdown_rx_; }
  void request_shutdown() { shutdown_.set(true); }
  bool shutdown_requested() const { return shutdown_rx_.current(); }

  void set_connected_at(std::optional<std::uint64_t> ms);
  void set_session(std::optional<json> session);

  const std::uint16_t port;
  std::atomic<std::uint64_t> events_received{0};
  std::atomic<std::uint64_t> events_forwarded{0};
  std::atomic<std::uint64_t> parse_errors{0};
  std::atomic<bool> connected{false};
  std::atomic<bool> failed{false};

 private:
  async::WatchSender<bool> shutdown_;
  async::WatchReceiver<bool> shutdown_rx_;
  // Lock order: connected_at_mu_ before session_mu_.
  mutable std::mutex connected_at_mu_;
  std::optional<std::uint64_t> connected_at_ms_;
  mutable std::mutex session_mu_;
  std::optional<json> session_;
};

// How a run reaches the windows. The app's pair emits on the event bus; tests record.
struct Callbacks {
  std::function<void(const LiveApiStatus&)> on_status;
  std::function<void(const json&)> on_event;
};

// The managed state "LiveApiState": the registered run, if any.
class LiveApiState {
 public:
  std::shared_ptr<LiveApiShared> registered() const;
  std::shared_ptr<LiveApiShared> take();
  // Stores `run`; hands back whatever was registered before.
  std::shared_ptr<LiveApiShared> store(std::shared_ptr<LiveApiShared> run);

  // Starts and stops one at a time, so that no run can be left listening unregistered. Held across
  // the binds (and their retry pauses) of a start: taken on the blocking pool only.
  std::mutex control;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<LiveApiShared> registered_;
};

LiveApiStatus empty_status();
// liveapi_status.
LiveApiStatus current_status(const LiveApiState& state);
// Takes the registered run out and signals it to stop; the stopped run's status as "idle", or the
// empty status. Does not wait for the run's tasks. The caller holds `state.control`.
LiveApiStatus stop_receiver(LiveApiState& state);
// How many binds the starts have tried, retries included.
std::uint64_t bind_attempts();

// liveapi_start: stops what runs, binds 127.0.0.1:port (three tries when a run was
// stopped, for its listener to close), registers the new run and starts its accept loop. Blocks for
// the retry pauses: call it on the blocking pool. Reports the new run through `callbacks`.
Result<LiveApiStatus> start_receiver(LiveApiState& state, std::optional<std::uint16_t> port, Callbacks callbacks);
// liveapi_stop: stops what runs and reports the result through `callbacks`. May wait for a start
// under way: call it on the blocking pool.
LiveApiStatus stop_and_report(LiveApiState& state, const Callbacks& callbacks);

// The app's callbacks: "liveapi-status" and "liveapi-event" to every window.
void emit_status(const LiveApiStatus& status);
void emit_event(const json& value);
Callbacks app_callbacks();

// The background side of one run.
runtime::Task<void> accept_loop(boost::asio::ip::tcp::acceptor listener, std::shared_ptr<LiveApiShared> run,
                                async::WatchReceiver<bool> shutdown, Callbacks callbacks);
runtime::Task<void> handle_connection(boost::asio::ip::tcp::socket stream, std::shared_ptr<LiveApiShared> run,
                                      Callbacks callbacks, async::WatchReceiver<bool> shutdown);

}  // namespace varo::liveapi
