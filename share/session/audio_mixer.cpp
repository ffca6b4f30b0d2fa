#include "share/session/audio_mixer.hpp"

#include <algorithm>
#include <limits>

namespace varo::share::audio_mixer {

Clock::time_point after(Clock::time_point t0, std::uint64_t units) {
  constexpr auto kMaxUnits = static_cast<std::uint64_t>(std::numeric_limits<Clock::rep>::max() / 200);
  const auto bounded = std::min(units, kMaxUnits);
  return t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(bounded * 100));
}

std::uint64_t units_between(Clock::time_point a, Clock::time_point b) {
  if (a <= b) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(a - b).count() / 100);
}

void SourceQueue::push(media::capture::CaptureRecord block, Clock::time_point now) {
  if (block.kind != 1) return;
  const bool after_last = entries_.empty() || block.timestamp > entries_.back().block.timestamp;
  if (block.payload.empty() || block.timestamp == 0 || !after_last) {
    ++rejected;
    return;
  }
  Clock::time_point target = now;
  if (anchor_) {
    target =
        block.timestamp < anchor_->timestamp ? anchor_->at : after(anchor_->at, block.timestamp - anchor_->timestamp);
  }
  if (!anchor_ || target > now) {
    anchor_ = Anchor{block.timestamp, now};
    target = now;
  }
  const auto late_us = static_cast<std::uint64_t>(
      now > target ? std::chrono::duration_cast<std::chrono::microseconds>(now - target).count() : 0);
  max_lateness_us = std::max(max_lateness_us, late_us);
  if (late_us > kLateArrivalUs) ++late_arrivals;
  entries_.push_back(Entry{std::move(block), target});
  trim(now);
}

void SourceQueue::trim(Clock::time_point now) {
  while (!entries_.empty() && now - entries_.front().target > kExpiry) {
    entries_.pop_front();
    ++expired;
  }
}

std::optional<Entry> SourceQueue::pop_due(Clock::time_point now) {
  trim(now);
  if (entries_.empty()) return std::nullopt;
  Entry e = std::move(entries_.front());
  entries_.pop_front();
  return e;
}

void SourceQueue::clear() {
  cleared += entries_.size();
  entries_.clear();
  anchor_.reset();
}

void mix_into(std::vector<std::uint8_t>& game, std::span<const std::uint8_t> mic) {
  const bool g = game.size() == kBlockBytes, m = mic.size() == kBlockBytes;
  if (!g && !m) {
    game.assign(kBlockBytes, 0);
    return;
  }
  if (!m) return;
  if (!g) {
    game.assign(mic.begin(), mic.end());
    return;
  }
  for (std::size_t i = 0; i < kBlockBytes; i += 2) {
    const auto a = static_cast<std::int16_t>(static_cast<std::uint16_t>(game[i] | (game[i + 1] << 8)));
    const auto b = static_cast<std::int16_t>(static_cast<std::uint16_t>(mic[i] | (mic[i + 1] << 8)));
    const int sum = std::clamp(int{a} + int{b}, -32'768, 32'767);
    const auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(sum));
    game[i] = static_cast<std::uint8_t>(u);
    game[i + 1] = static_cast<std::uint8_t>(u >> 8);
  }
}

media::capture::CaptureRecord silent_block(std::uint64_t timestamp) {
  media::capture::CaptureRecord r;
  r.payload.assign(kBlockBytes, 0);
  r.timestamp = timestamp;
  r.duration = kBlockDuration;
  r.kind = 1;
  return r;
}

}  // namespace varo::share::audio_mixer
