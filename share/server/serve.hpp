#pragma once
// The session's local server: the accept loop that admits at most 32 connections at a time, the
// handler of one connection (a page, script or health request, or a viewer's signalling socket),
// and the phase signal by which the session stop ends them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "core/async.hpp"
#include "core/runtime.hpp"
#include "share/publishing/publisher.hpp"
#include "share/server/listeners.hpp"

namespace varo::share {

// 0 serving; 1 stop accepting (admitted connections go on); 2 close the connections.
enum class ServerPhase : std::uint8_t { Serving = 0, StopAccepting = 1, CloseConnections = 2 };

inline constexpr std::size_t kMaxConnections = 32;
// Accepted sockets that have sent nothing yet wait outside the slots (a browser sends its request at
// once; a silent socket holds no slot), at most this many from one address and in all.
inline constexpr std::size_t kWaitingPerAddress = 16;
inline constexpr std::size_t kWaitingTotal = 256;
// Admitted connections still reading their request head, per address: one client trickling heads
// cannot fill the slots.
inline constexpr std::size_t kHeadsPerAddress = 8;
// A connection must have sent its whole request head (or upgrade request) within this time.
inline constexpr std::chrono::seconds kHeadDeadline{5};
// A response the peer does not take within this time is given up.
inline constexpr std::chrono::seconds kWriteDeadline{10};

}  // namespace varo::share

namespace varo::share::server {

// Serves one accepted connection until it is done; reports nothing. The request head must be whole
// by `head_deadline` (counted from the socket's arrival); `head_complete` is called once it is.
runtime::Task<void> handle_connection(boost::asio::ip::tcp::socket stream,
                                      std::shared_ptr<const ViewerServerConfig> config,
                                      std::shared_ptr<SharePublisherState> publisher,
                                      std::chrono::steady_clock::time_point head_deadline,
                                      std::function<void()> head_complete);

// The accept loop and the closing of its connections; returns how many connections it admitted.
runtime::Task<std::uint64_t> serve(std::shared_ptr<ViewerListeners> listeners, async::WatchReceiver<ServerPhase> phase,
                                   std::shared_ptr<std::atomic<std::size_t>> live,
                                   std::shared_ptr<SharePublisherState> publisher);

// The session task "本地服务": serve, then the closing line.
runtime::Task<void> local_server_task(std::shared_ptr<ViewerListeners> listeners,
                                      async::WatchReceiver<ServerPhase> phase,
                                      std::shared_ptr<SharePublisherState> publisher);

}  // namespace varo::share::server
