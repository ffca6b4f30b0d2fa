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
#include "share/session/session_record.hpp"
#include "share/session/validate.hpp"

namespace varo::share {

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
