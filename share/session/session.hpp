#pragma once
// One screen-sharing session at a time: its record, the process-wide slot that holds it, the start
// that turns a validated request into running tasks, and the stop that ends them in a fixed order
// with bounded waits.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/async.hpp"
#include "core/guarded.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "media/capture/capture_client.hpp"
#include "share/publishing/publisher.hpp"
#include "share/server/config.hpp"
#include "share/server/serve.hpp"
#include "share/session/capture_path.hpp"
#include "share/session/public_link.hpp"
#include "share/session/records.hpp"
#include "share/session/validate.hpp"

namespace varo::share {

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

// The one session of the process.
extern Guarded<std::unique_ptr<ShareSession>> SESSION_SLOT;

// Starts a session; on an error nothing it started is left running.
// A tunnel parked by the previous share (handed over by the start command only for a public link)
// serves this session's public link at once.
runtime::Task<Result<std::unique_ptr<ShareSession>>> start_session(VideoCaptureConfig config, ViewerServerConfig server,
                                                                   ShareCaptureOptions options,
                                                                   std::filesystem::path helper,
                                                                   std::optional<tunnel::QuickTunnel> handed_over = {});

// Ends the session's tasks in the fixed order, each wait bounded, then its capture helpers.
runtime::Task<void> stop_session(std::unique_ptr<ShareSession> session);

// Takes the session out of the slot (none when empty or poisoned).
std::unique_ptr<ShareSession> take_session();

// Bounded waits for one task; a task that does not end is logged with its label and left behind.
runtime::Task<void> join_or_abort_task(std::chrono::milliseconds first, std::chrono::milliseconds grace,
                                       std::string_view label, async::TaskHandle task);
runtime::Task<void> abort_and_join_task(std::chrono::milliseconds grace, std::string_view label,
                                        async::TaskHandle task);
runtime::Task<void> join_aborted_task(std::chrono::milliseconds grace, std::string_view label, async::TaskHandle task);

void set_server_phase(ShareSession& session, ServerPhase phase);

// The sound side of a session start: the game sound run and the microphone run that started, and
// the microphone's display label. Failures land in the records' status texts.
struct SoundStart {
  std::optional<media::capture::HelperStream> game;
  std::optional<media::capture::HelperStream> microphone;
  std::optional<std::string> microphone_label;
};
SoundStart start_sound(const VideoCaptureConfig& config, const ShareCaptureOptions& options,
                       const std::filesystem::path& helper, SessionRecords& records,
                       media::capture::DefaultDeviceWatch* device_slot);

// The LAN address that routing picks for traffic to the internet; none when there is no route.
std::optional<std::string> detect_lan_ip();
// "/r/" + room, with "?k=" + access code when there is one.
std::string invite_path(const ViewerServerConfig& settings);
// The start value of a publisher's RTP video clock.
std::uint32_t rtp_clock_seed(std::uint64_t unix_time_100ns, std::uint32_t pid);

}  // namespace varo::share
