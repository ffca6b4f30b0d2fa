#pragma once
// The shared records of a running session that its tasks keep current and the status reads, and
// the messages of the video pump's control channel.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/async.hpp"
#include "core/guarded.hpp"
#include "media/capture/capture_client.hpp"
#include "media/capture/self_capture_session.hpp"
#include "share/session/capture_path.hpp"
#include "share/session/sent_video.hpp"
#include "share/session/status_report.hpp"
#include "share/session/validate.hpp"

namespace varo::share {

struct SelfCaptureStatus {
  std::optional<std::string> encoder_id;
  std::optional<std::string> encoder_label;
  std::optional<std::string> explanation;
  media::capture::self_capture::OwnCaptureStats stats;
  bool active = false;
};

// The eight record counters of a helper run's reader.
using ReaderCounters = std::array<std::uint64_t, 8>;
ReaderCounters reader_counters_of(const media::capture::StreamStats& stats);

// The sound side's figures, written by the audio pump.
struct AudioStats {
  std::uint64_t chunks = 0;
  std::uint64_t bytes = 0;
};

// The records the video pump and the status share, each behind its own lock.
struct SessionRecords {
  Guarded<std::optional<VideoCaptureInfo>> stream_info;
  Guarded<ReaderCounters> video_reader_counters;
  Guarded<ReaderCounters> audio_reader_counters;
  Guarded<SelfCaptureStatus> self_capture_status;
  Guarded<VideoSourceMode> video_source{VideoSourceMode::Sidecar};
  Guarded<std::optional<std::string>> end_message;
  Guarded<std::optional<std::string>> microphone_error;
  Guarded<std::optional<std::string>> pause_error;
  Guarded<AudioStats> audio_stats;
  Guarded<SentVideo> sent_video;
  std::atomic<bool> paused{false};
  media::capture::TrackedHelperPids helper_pids;
};

// ---- Video pump control ------------------------------------------------------------------------

struct RequestKeyframe {
  std::optional<std::uint8_t> layer;  // none: every layer
};
struct SetBitrate {
  std::uint8_t layer = 0;
  std::uint32_t bitrate = 0;
};
struct PausePump {};
struct ResumePump {};
struct Retarget {
  std::shared_ptr<const VideoCaptureConfig> config;
};
struct StopPump {
  async::Sender<bool> reply;  // dropped without an answer counts as an answer
};
using VideoPumpCommand = std::variant<RequestKeyframe, SetBitrate, PausePump, ResumePump, Retarget, StopPump>;

// The audio pump's control messages; the default-device watch thread sends FollowDefaultDevice.
struct FollowDefaultDevice {};
using AudioPumpCommand = std::variant<PausePump, ResumePump, Retarget, FollowDefaultDevice>;

}  // namespace varo::share
