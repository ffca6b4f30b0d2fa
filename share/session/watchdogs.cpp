#include "share/session/watchdogs.hpp"

#include <cmath>

#include "core/applog.hpp"

namespace varo::share {

namespace {
constexpr const char* kModule = "varo_vodorez_lib::share";
using Clock = std::chrono::steady_clock;
}  // namespace

runtime::Task<void> no_viewer_watchdog(NoViewerWatch w) {
  auto last_seen = Clock::now();
  for (;;) {
    co_await runtime::sleep_for(w.tick);
    const auto now = Clock::now();
    const bool paused = w.records->paused.load();
    // Only a viewer whose connection came up is an audience: a page still joining, or one that
    // never will, keeps nothing running.
    if (viewers_that_connected(*w.publisher) != 0) {
      last_seen = now;
      if (paused) {
        w.video.send(ResumePump{});
        w.audio.send(ResumePump{});
      }
    } else if (w.pause_when_idle && !paused) {
      const auto idle = now > last_seen ? now - last_seen : Clock::duration::zero();
      if (idle >= w.idle_period) {
        w.video.send(PausePump{});
        w.audio.send(PausePump{});
      }
    }
  }
}

runtime::Task<void> viewer_events(async::Receiver<ViewerPeerEvent> events, async::Sender<VideoPumpCommand> video,
                                  async::Sender<AudioPumpCommand> audio) {
  for (;;) {
    auto e = co_await events.recv();
    if (!e) break;
    if (e->reason) continue;  // a lost viewer changes nothing here
    video.send(ResumePump{});
    audio.send(ResumePump{});
    video.send(RequestKeyframe{});
  }
}

runtime::Task<void> runtime_watchdog(std::weak_ptr<SharePublisherState> publisher) {
  auto last_wake = Clock::now();
  double largest_ms = 0;
  std::uint64_t slow = 0;
  auto next_report = last_wake + std::chrono::seconds(5);
  for (;;) {
    if (!publisher.lock()) co_return;
    co_await runtime::sleep_for(std::chrono::milliseconds(10));
    const auto now = Clock::now();
    const double interval = now > last_wake ? std::chrono::duration<double, std::milli>(now - last_wake).count() : 0.0;
    last_wake = now;
    largest_ms = std::max(largest_ms, interval);
    if (interval > 50.0) ++slow;
    if (now >= next_report) {
      VARO_LOG("info", kModule, "[share] 运行时看门狗 10ms 轮最大 {}ms 超 50ms {} 次/5s",
               static_cast<long long>(std::llround(largest_ms)), slow);
      largest_ms = 0;
      slow = 0;
      next_report = now + std::chrono::seconds(5);
    }
  }
}

}  // namespace varo::share
