#pragma once
// The writer's software path: raw NV12 frames from the frame queue go as they are to the encoder
// process, which reads them at a fixed rate. The number written follows the recorded time: the
// last frame is repeated when capture falls behind, a backlog beyond 30 seconds is given up, and
// paused time is not recorded time.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "media/encode/encoder_input.hpp"
#include "recorder/capture.hpp"

namespace varo::recorder::raw_writer {

struct Timeline {
  std::shared_ptr<RawFrameQueue> frames;
  std::uint32_t fps = 0;
  const std::atomic<bool>* stop = nullptr;
  const std::atomic<bool>* paused = nullptr;
  media::encode::EncoderInput* encoder = nullptr;
  std::atomic<std::uint64_t>* frames_pushed = nullptr;
  std::atomic<std::uint64_t>* frames_repeated = nullptr;  // optional
  // Told once the instant the first frame's time begins (the encoder's time 0), so that the sound
  // can start from that instant too (optional).
  std::function<void(std::chrono::steady_clock::time_point)> started;
};

struct TimelineEnd {
  std::uint64_t written = 0, repeated = 0, skipped_total = 0;
  std::optional<std::string> failure;
};

// Runs until `stop` or a failure; the failure text is in the result (the caller stores it).
TimelineEnd run_timeline(const Timeline& t);

}  // namespace varo::recorder::raw_writer
