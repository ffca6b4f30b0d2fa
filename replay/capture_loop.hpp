#pragma once
// The capture thread of a replay session.
#include <atomic>
#include <cstdint>
#include <memory>

#include "core/async.hpp"
#include "media/capture/self_capture_session.hpp"
#include "replay/session_types.hpp"

namespace varo::replay::session {

// Capture thread "varo-replay-capture".
struct CaptureArgs {
  async::Sender<CaptureReady> ready;
  media::capture::self_capture::OwnCaptureSource source;
  Flag stop;
  std::shared_ptr<TextSlot> error;
  std::shared_ptr<ReplayFrameQueue> queue;
  std::uint32_t width = 2, height = 2, fps = 1;
  // The rate now, when a step down may lower it while the capture runs; none: `fps` throughout.
  std::shared_ptr<std::atomic<std::uint32_t>> rate;
  // The writer's origin (steady-clock nanoseconds, -1 before it): the ticks follow its ticks.
  std::shared_ptr<std::atomic<std::int64_t>> phase;
};
void capture_loop(CaptureArgs args);

}  // namespace varo::replay::session
