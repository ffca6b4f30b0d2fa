#pragma once
// The capture thread of a recording: opens the display or window capture, tells the session the
// picture size, then ticks at the recording's frame rate, queueing the newest NV12 picture (or the
// last one again) for the writer, keeping the recorded time without pauses, rebuilding a capture
// the system invalidated and stopping with a user text when the source cannot be captured.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/async.hpp"
#include "core/result.hpp"
#include "media/capture/frame_queue.hpp"
#include "media/capture/frame_source.hpp"
#include "recorder/mf_encoder.hpp"
#include "recorder/shared.hpp"

namespace varo::recorder {

using RawFrame = std::shared_ptr<const std::vector<std::uint8_t>>;
using RawFrameQueue = media::capture::FrameQueue<RawFrame>;
using TextureQueue = media::capture::FrameQueue<QueuedTexture>;

struct CaptureOpened {
  std::uint32_t width = 0, height = 0;
  platform::mft::DeviceRef device;
  // The instant that picture time 0 stands for (the capture clock; pauses move later pictures).
  std::chrono::steady_clock::time_point origin{};
};
// The capture's start hand-shake: the picture it delivers, or why it could not open.
using CaptureReady = std::variant<CaptureOpened, std::string>;

using ErrorSlot = media::session_shared::TextSlot;

struct CaptureThreadArgs {
  async::Sender<CaptureReady> ready;
  CaptureTarget source;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> paused;
  std::shared_ptr<ErrorSlot> error;
  std::shared_ptr<TextureQueue> texture_queue;
  SharedRef shared;
  std::shared_ptr<RawFrameQueue> raw_queue;
  std::uint32_t width = 2, height = 2;
  std::uint32_t fps = 1;
  bool zero_copy = false;
};

namespace capture {

using Opener = std::function<Result<std::unique_ptr<media::capture::Backend>>(
    const CaptureTarget&, std::uint32_t fps, std::uint32_t width, std::uint32_t height)>;

// The timings of the thread; tests shorten them.
struct Timings {
  std::chrono::nanoseconds rebuild_pause = std::chrono::seconds(1);
  std::chrono::nanoseconds first_frame_limit = std::chrono::seconds(20);
  std::chrono::nanoseconds rebuild_window = std::chrono::seconds(60);
};

// Body of the thread "varo-rec-capture".
void run(CaptureThreadArgs args);

#ifdef VARO_TEST_BUILD
namespace testing {
// Replaces the backend opener (none: the real one again).
void set_opener(Opener opener);
void set_timings(Timings timings);
}  // namespace testing
#endif

}  // namespace capture
}  // namespace varo::recorder
