#pragma once
// What the capture really sends: the size of its latest picture and how many pictures it sent
// over the last second of the pictures' own capture times. An encoder that steps down under load
// sends less than the share was set up for, and the view says what goes out.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace varo::share {

struct SentVideo {
  std::uint16_t width = 0, height = 0;
  std::uint16_t fps = 0;  // 0 until a whole second of pictures has been seen
};

class SentVideoMeter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // One picture: its size (0 when the capture gives none) and when it was captured, if known.
  void note(std::uint16_t width, std::uint16_t height, std::optional<TimePoint> captured);
  [[nodiscard]] SentVideo figures() const { return figures_; }
  // A new capture run starts the count afresh: pictures from before a pause say nothing of now.
  void restart() {
    times_.clear();
    figures_.fps = 0;
  }

 private:
  std::deque<TimePoint> times_;
  SentVideo figures_;
};

}  // namespace varo::share
