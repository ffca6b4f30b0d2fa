#pragma once
// A step down: the writer that cannot keep up makes way for one with the next setting down.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/result.hpp"
#include "media/encode/pace.hpp"
#include "replay/loop_ticks.hpp"
#include "replay/segments.hpp"
#include "replay/session_types.hpp"
#include "replay/writing.hpp"

namespace varo::replay::session {

// What a step down works with besides the writer it replaces.
struct Handover {
  const SessionInputs& in;
  const ReadyFrame& size;
  std::uint32_t n;
  const std::shared_ptr<ReplayFrameQueue>& queue;
  std::atomic<std::uint32_t>& capture_rate;
  std::atomic<std::int64_t>& capture_phase;
  const std::shared_ptr<SoundHold>& hold;
  std::vector<ConnectedPipe>& pipes;
  const TextSlot& capture_error;
  CarriedSegments& carried;
  LoopTicks& ticks;
};

// The writer cannot keep up: it makes way for one with the next setting down (a faster preset,
// then a lower rate). The next one's ffmpeg starts first, told where it takes up the ring and the
// time line: where the current writer ends once it has begun half a second more of pictures. The
// current one then ends there by itself; its ffmpeg reads its picture input and its own sound pipes
// to their end and closes its last segment, whole and listed, while the next one is already fed.
// The next one's pipes are connected and its origin set as at the start. Each writer lists its own
// segments; a save joins them. Before the current writer has listed a segment its time line's start
// is not known yet: then the next one starts where the current one's last listed segment ends, once
// it has closed.
Result<Writing> step_down(Handover& h, Writing& old, const media::encode::pace::Next& next);

}  // namespace varo::replay::session
