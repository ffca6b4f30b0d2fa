#pragma once
// The audio pump's mixing parts: a source's play queue on the monotonic clock, and the mix of two
// 20 ms blocks.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "media/capture/capture_client.hpp"

namespace varo::share::audio_mixer {

using Clock = std::chrono::steady_clock;
inline constexpr std::size_t kBlockBytes = 3'840;
inline constexpr std::uint64_t kBlockDuration = 200'000;  // 100 ns units
inline constexpr auto kExpiry = std::chrono::milliseconds(200);
inline constexpr std::uint64_t kLateArrivalUs = 30'000;

struct Entry {
  media::capture::CaptureRecord block;
  Clock::time_point target;
};

// Blocks of one source between their arrival and the tick that plays them. The first block (and
// every block that arrives before its time) ties the source's capture clock to the monotonic one.
class SourceQueue {
 public:
  void push(media::capture::CaptureRecord block, Clock::time_point now);
  std::optional<Entry> pop_due(Clock::time_point now);
  void clear();

  struct Anchor {
    std::uint64_t timestamp = 0;
    Clock::time_point at;
  };
  const std::optional<Anchor>& anchor() const { return anchor_; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  std::uint64_t expired = 0;
  std::uint64_t rejected = 0;
  std::uint64_t cleared = 0;
  std::uint64_t max_lateness_us = 0;
  std::uint64_t late_arrivals = 0;

 private:
  void trim(Clock::time_point now);
  std::deque<Entry> entries_;
  std::optional<Anchor> anchor_;
};

// `t0` + `units` × 100 ns, saturating.
Clock::time_point after(Clock::time_point t0, std::uint64_t units);
// (a − b) in 100 ns units, 0 when a is not after b.
std::uint64_t units_between(Clock::time_point a, Clock::time_point b);

// Mixes `mic` into `game` (both normally 3,840 bytes): saturating sums of the 16-bit samples;
// blocks of other lengths give way to the one of the right length, or to silence.
void mix_into(std::vector<std::uint8_t>& game, std::span<const std::uint8_t> mic);

// A silent sound block at `timestamp`.
media::capture::CaptureRecord silent_block(std::uint64_t timestamp);

}  // namespace varo::share::audio_mixer
