#include "capture_helper/encode/muted_overuse.hpp"

#include <gtest/gtest.h>

#include <future>

#include "api/field_trials_view.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "video/video_stream_encoder_observer.h"

namespace lumo::capture {
namespace {

struct NoTrials final : webrtc::FieldTrialsView {
  std::string Lookup(absl::string_view) const override { return {}; }
};
struct NoMetrics final : webrtc::CpuOveruseMetricsObserver {
  void OnEncodedFrameTimeMeasured(int, int) override {}
};
struct Verdicts final : webrtc::OveruseFrameDetectorObserverInterface {
  int downs = 0, ups = 0;
  void AdaptUp() override { ++ups; }
  void AdaptDown() override { ++downs; }
};
// The detector's checks run when a test says, not on its five-second timer.
template <typename Detector>
struct Checked final : Detector {
  using Detector::Detector;
  void Check(Verdicts& verdicts) { this->CheckForOveruse(&verdicts); }
};

// Every picture is taken and encoded, but each spends longer between arriving and leaving than
// the time between two pictures: a busy machine's scheduler, not an encoder that falls behind.
template <typename Detector>
Verdicts Judge() {
  NoTrials trials;
  NoMetrics metrics;
  Verdicts verdicts;
  auto factory = webrtc::CreateDefaultTaskQueueFactory(&trials);
  auto queue = factory->CreateTaskQueue("Overuse", webrtc::TaskQueueFactory::Priority::NORMAL);
  std::promise<void> done;
  queue->PostTask([&] {
    Checked<Detector> detector(&metrics, trials);
    // As the stack starts it: the checks, then the frame rate.
    detector.StartCheckForOveruse(webrtc::TaskQueueBase::Current(), webrtc::CpuOveruseOptions(trials), &verdicts);
    detector.OnTargetFramerateUpdated(30);
    const auto buffer = webrtc::I420Buffer::Create(64, 64);
    constexpr std::int64_t kStartUs = 1'000'000'000, kIntervalUs = 33'333, kInFlightUs = 45'000;
    for (int i = 0; i < 200; ++i) {
      const std::int64_t arrived = kStartUs + i * kIntervalUs;
      const auto rtp = static_cast<std::uint32_t>(i * 3000);
      auto frame = webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_us(arrived).build();
      frame.set_timestamp(rtp);
      detector.FrameCaptured(frame, arrived);
      detector.FrameSent(rtp, arrived + kInFlightUs, arrived, 10'000);
    }
    for (int i = 0; i < 10; ++i) detector.Check(verdicts);
    detector.StopCheckForOveruse();
    done.set_value();
  });
  done.get_future().wait();
  return verdicts;
}

TEST(MutedOveruse, TheStacksDetectorStepsDownForWallTimeTheMutedOneDoesNot) {
  // The fixture shows the fault: the stack's own detector takes the wall time for overuse.
  const auto stack = Judge<webrtc::OveruseFrameDetector>();
  EXPECT_GT(stack.downs, 0);
  const auto muted = Judge<MutedOveruseDetector>();
  EXPECT_EQ(muted.downs, 0);
  EXPECT_EQ(muted.ups, 0);
}

}  // namespace
}  // namespace lumo::capture
