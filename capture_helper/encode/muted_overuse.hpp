#pragma once
// The stack's CPU-overuse detector with its verdicts taken away. It judges a machine by the wall
// time a picture spends between arriving and leaving the encoder, which on a busy machine grows
// with the scheduler's queue while every picture is still encoded in time; the pictures the
// encoder could not take (`LagJudge`) judge it instead. The detector still measures, so the
// encoder statistics keep their usage figure.

#include <limits>

#include "video/adaptation/overuse_frame_detector.h"

namespace lumo::capture {

class MutedOveruseDetector : public webrtc::OveruseFrameDetector {
 public:
  using webrtc::OveruseFrameDetector::OveruseFrameDetector;
  // The stack tells the frame rate right after each start of its checks, which sets the options:
  // from then on no check has seen enough rounds to reach a verdict.
  void OnTargetFramerateUpdated(int framerate_fps) override {
    webrtc::OveruseFrameDetector::OnTargetFramerateUpdated(framerate_fps);
    options_.min_process_count = std::numeric_limits<int>::max();
  }
};

}  // namespace lumo::capture
