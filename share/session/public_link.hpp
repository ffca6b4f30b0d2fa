#pragma once
// The public link of a running session: the task that obtains the tunnel program, starts the
// tunnel against the session's loopback listener and publishes the address; the retry and rotate
// commands that start it again; the parked tunnel handed over between two shares.
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "core/async.hpp"
#include "core/guarded.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "share/link/quick_tunnel.hpp"
#include "share/link/resident.hpp"
#include "share/session/session_record.hpp"

namespace varo::share {

// What one public-link task is started with.
struct PublicLinkTaskInputs {
  std::string origin;                  // "http://127.0.0.1:{port}"
  std::optional<std::string> failure;  // the loopback listener could not be opened
  std::shared_ptr<Guarded<PublicLinkInfo>> info;
  std::shared_ptr<TunnelSlot> tunnel;
  std::shared_ptr<std::atomic<bool>> stopped;  // set once by the session stop
};

PublicLinkTaskInputs public_link_inputs(ShareSession& session, SessionTasks& tasks);

// Starts a task in place of the session's previous one, which is aborted: it writes nothing more,
// and a tunnel it still produces is stopped.
void spawn_public_link_task(SessionTasks& tasks, PublicLinkTaskInputs inputs);
runtime::Task<void> public_link_task(PublicLinkTaskInputs inputs, std::shared_ptr<std::atomic<bool>> aborted);
// Logs the failure and shows it as the link's state.
void fail_public_link(Guarded<PublicLinkInfo>& info, const std::string& text);

// Takes the session's tunnel out for parking; none when there is none.
std::optional<tunnel::QuickTunnel> park_tunnel_on_stop(ShareSession& session);
// Stops whatever tunnel is still in the session's slot (the end of a session stop).
void stop_session_tunnel(ShareSession& session);

}  // namespace varo::share

namespace varo::share::commands {

// The tunnel parked by the last share, for a start that asks for a public link: handed over only
// when its port can be bound again within 1.5 s; otherwise it is stopped and none is returned.
std::optional<TakenTunnel> take_tunnel_for_start(bool public_link);

}  // namespace varo::share::commands
