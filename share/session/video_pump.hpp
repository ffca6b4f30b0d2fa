#pragma once
// The session task "采集泵": owns the running video capture, hands every encoded frame to the
// pacer, keeps the session's video records current, and carries out the video control messages
// (key frames, bitrate, pause and resume, switching the source, stop).
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "core/runtime.hpp"
#include "share/publishing/publisher.hpp"
#include "share/session/capture_path.hpp"
#include "share/session/records.hpp"

namespace varo::share {

struct VideoPumpStart {
  std::optional<ShareVideoCapture> capture;
  VideoCaptureConfig config;
  ShareCaptureOptions options;
  std::filesystem::path helper;
  async::Receiver<VideoPumpCommand> commands;
  std::shared_ptr<SharePublisherState> publisher;
  std::shared_ptr<SessionRecords> records;
};

runtime::Task<void> video_pump(VideoPumpStart start);

}  // namespace varo::share
