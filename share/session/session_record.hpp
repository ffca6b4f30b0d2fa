#pragma once
// The record of one running share: its phase, its public link, the tasks it runs and the senders
// that steer them. Its own header, below the session's start and stop and the public link, so
// that both work on it without including each other.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/async.hpp"
#include "core/guarded.hpp"
#include "media/capture/capture_client.hpp"
#include "share/link/quick_tunnel.hpp"
#include "share/publishing/publisher.hpp"
#include "share/server/serve.hpp"
#include "share/session/records.hpp"
#include "share/session/validate.hpp"

namespace varo::share {

// The tunnel that serves a session's public link now.
using TunnelSlot = Guarded<std::optional<tunnel::QuickTunnel>>;

enum class SharePhase : std::uint8_t { Idle = 0, Starting = 1, Sharing = 2, Failed = 3, Stopped = 4 };
enum class PublicLinkState : std::uint8_t { Off = 0, Starting = 1, Ready = 2, Failed = 3 };

struct PublicLinkInfo {
  PublicLinkState state = PublicLinkState::Off;
  std::optional<std::string> origin;
  std::optional<std::string> error;
};

// The session's named tasks and the senders that steer them; the stop takes them out as a group.
struct SessionTasks {
  async::WatchSender<ServerPhase> server_phase;
  async::Sender<VideoPumpCommand> video_control;
  async::Sender<AudioPumpCommand> audio_control;  // empty without a sound run
  async::TaskHandle video_pump, no_viewer_watchdog, viewer_events, runtime_watchdog, local_server, viewer_cleanup;
  async::TaskHandle audio_pump;                          // none without a sound run
  async::TaskHandle public_link_task;                    // none without a public-link task
  std::shared_ptr<std::atomic<bool>> public_link_abort;  // the running task's, set when a newer one replaces it
  // Set once by the stop; shared with the tasks, which may outlive the group by a little.
  std::shared_ptr<std::atomic<bool>> public_link_stopped = std::make_shared<std::atomic<bool>>(false);
};

struct ShareSession {
  std::string room;
  std::string lan_invite_url;
  std::string invite_path;
  VideoCaptureConfig capture_config;
  media::capture::Capabilities capabilities;
  std::optional<std::string> microphone_label;
  std::optional<std::string> loopback_error;
  std::chrono::steady_clock::time_point started_at;
  std::uint32_t display_index = 0;
  std::uint16_t port = 0;
  bool audio_enabled = false;
  bool microphone_enabled = false;
  SharePhase phase = SharePhase::Sharing;
  std::shared_ptr<SharePublisherState> publisher;
  std::shared_ptr<SessionRecords> records;
  std::shared_ptr<Guarded<PublicLinkInfo>> public_link;
  std::shared_ptr<TunnelSlot> tunnel = std::make_shared<TunnelSlot>();
  std::unique_ptr<SessionTasks> tasks;
};

}  // namespace varo::share
