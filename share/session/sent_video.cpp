#include "share/session/sent_video.hpp"

#include <algorithm>
#include <limits>

namespace varo::share {

void SentVideoMeter::note(std::uint16_t width, std::uint16_t height, std::optional<TimePoint> at) {
  using namespace std::chrono_literals;
  if (width != 0 && height != 0) {
    figures_.width = width;
    figures_.height = height;
  }
  if (!at) return;
  const TimePoint captured = *at;
  // Times that went back belong to another capture run.
  if (!times_.empty() && captured < times_.back()) restart();
  const bool whole_second = !times_.empty() && captured - times_.front() >= 1s;
  times_.push_back(captured);
  while (captured - times_.front() >= 1s) times_.pop_front();
  if (whole_second || figures_.fps != 0)
    figures_.fps =
        static_cast<std::uint16_t>(std::min<std::size_t>(times_.size(), std::numeric_limits<std::uint16_t>::max()));
}

}  // namespace varo::share
