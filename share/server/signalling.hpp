#pragma once
// The viewer page's signalling WebSocket: its offer becomes a viewer peer and the answer goes
// back; visibility and diagnostics come in; pings keep the socket alive.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "share/publishing/publisher.hpp"

namespace varo::share::server {

inline constexpr std::size_t kMaxSignalMessage = 1'048'576;
inline constexpr std::size_t kSignalWriteBuffer = 131'072;
inline constexpr std::chrono::seconds kKeepalive{20};
// Peers one socket may create: the page opens a socket per connection attempt, so one is normal.
inline constexpr std::size_t kMaxPeersPerSocket = 4;
inline constexpr std::size_t kDiagTextLimit = 300;
// The end of a socket that this side stopped (the session's stop), not a fault of the peer.
inline constexpr std::string_view kSignallingStopped = "本端已停止信令连接";

// The sentence a page of a share that has ended gets before its socket closes.
inline constexpr std::string_view kShareEnded = "主播已结束共享。";

// At most one line a second of one kind per socket; the lines left out are counted into the next.
class LineLimit {
 public:
  // True when a line may be written now.
  bool admit(std::chrono::steady_clock::time_point now);
  // "（此前 {} 条过密回报未记）" after left-out lines, else empty; resets the count.
  std::string skipped_note();

 private:
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::uint64_t skipped_ = 0;
};

// What one text message asks of the socket.
struct SignalAction {
  std::optional<nlohmann::json> reply;
  bool ignore_send_failure = false;  // a failed send of this reply does not end the loop
  bool end_after = false;            // the loop ends once the reply is out
};

// The per-socket state of the messages: the viewers this socket created (the only ones whose
// visibility it may change) and the rate limit of its diagnostics lines.
class SignalHandler {
 public:
  explicit SignalHandler(std::shared_ptr<SharePublisherState> state) : state_(std::move(state)) {}
  runtime::Task<SignalAction> on_text(std::string_view message);
  const std::set<std::uint64_t>& own_viewers() const { return own_viewers_; }
  // While an offer is being answered, and when the last one was (or the socket opened).
  bool offering() const { return offering_; }
  std::chrono::steady_clock::time_point last_offer_end() const { return last_offer_end_; }

 private:
  void visibility(const nlohmann::json& msg);
  void diagnostics(const nlohmann::json& msg);
  std::shared_ptr<SharePublisherState> state_;
  std::set<std::uint64_t> own_viewers_;
  std::optional<std::uint64_t> latest_own_;
  LineLimit diag_lines_, visibility_lines_;
  bool offering_ = false;
  std::chrono::steady_clock::time_point last_offer_end_ = std::chrono::steady_clock::now();
};

// Compact JSON with members in name order, as the page receives every message.
std::string signal_text(const nlohmann::json& message);

// Runs the WebSocket on a stream whose upgrade request is still unread. A close frame from the
// page retires the viewers this socket created; any other end leaves them to the upkeep, which
// removes those not connected. The socket ends by itself once the share ends (its page is told),
// once none of the viewers it created is left, or when it brought no offer within the bound. Success when the peer
// ended it; else "WebSocket 握手失败：{}", "读取信令消息失败：{}" or "发送信令消息失败：{}".
runtime::Task<Status> run_signalling(boost::asio::ip::tcp::socket stream, std::shared_ptr<SharePublisherState> state,
                                     std::chrono::steady_clock::time_point handshake_deadline);

}  // namespace varo::share::server
