#pragma once
// Session tasks that steer the pumps without a command from the user: "无人观看看护" pauses the
// capture while nobody watches, "观众事件" resumes it and asks for a key frame when a viewer
// connects, "运行时看门狗" measures how late the runtime wakes a 10 ms sleeper.
#include <chrono>
#include <memory>

#include "core/async.hpp"
#include "core/runtime.hpp"
#include "share/publishing/publisher.hpp"
#include "share/session/records.hpp"

namespace varo::share {

struct NoViewerWatch {
  std::chrono::milliseconds idle_period{20'000};
  std::chrono::milliseconds tick{2'000};
  bool pause_when_idle = true;
  std::shared_ptr<SharePublisherState> publisher;
  std::shared_ptr<SessionRecords> records;  // its paused flag, read only
  async::Sender<VideoPumpCommand> video;
  async::Sender<AudioPumpCommand> audio;
};
runtime::Task<void> no_viewer_watchdog(NoViewerWatch w);

runtime::Task<void> viewer_events(async::Receiver<ViewerPeerEvent> events, async::Sender<VideoPumpCommand> video,
                                  async::Sender<AudioPumpCommand> audio);

runtime::Task<void> runtime_watchdog(std::weak_ptr<SharePublisherState> publisher);

}  // namespace varo::share
