#pragma once
// The frame writer of a replay session: pictures from the queue into the segment writer's input.
#include <cstdint>
#include <memory>
#include <variant>

#include "core/async.hpp"
#include "replay/session_types.hpp"

namespace varo::replay::session {

// Frame writer "varo-replay-writer": paced on its own origin until the time-origin message. The
// sender of that message has left only the newest picture from before it in the queue.
struct WriterArgs {
  async::Receiver<Origin> origin;
  async::Sender<std::monostate> done;
  Flag stop;
  std::shared_ptr<ReplayFrameQueue> queue;
  std::shared_ptr<TextSlot> error;
  int stdin_fd = -1;  // owned: closed when the writer ends
  std::uint32_t fps = 1;
  std::shared_ptr<WriterCounters> counters = std::make_shared<WriterCounters>();
};
void frame_writer(WriterArgs args);

}  // namespace varo::replay::session
