#pragma once
// The audio capture modes: a microphone, all system sound, one process tree's sound or all
// sound but one process tree's, streamed as 20 ms records of 48 kHz stereo 16-bit PCM.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>

#include "capture_helper/protocol/arguments.hpp"
#include "capture_helper/protocol/failure.hpp"

namespace lumo::capture {

inline constexpr std::size_t kAudioBlockBytes = 3840;               // 960 frames, 20 ms
inline constexpr std::uint64_t kAudioBlockDuration = 200'000;       // 100-ns units
inline constexpr HRESULT kProcessAborted = HresultFromWin32(1067);  // the watched process ended

using BlockWriter = std::function<HRESULT(std::uint64_t timestamp, const std::uint8_t* data, std::size_t length)>;

// Cuts arriving packets into 3,840-byte records. The timestamp restarts from a packet's
// position whenever nothing is pending and otherwise advances 200,000 per record.
class AudioBlockAssembler {
 public:
  explicit AudioBlockAssembler(BlockWriter write) : write_(std::move(write)) {}
  // `data` nullptr: a silent packet of `length` bytes.
  HRESULT Append(const std::uint8_t* data, std::size_t length, std::uint64_t position);
  void Discontinuity() { bytes_.clear(), offset_ = 0; }
  std::size_t pending() const { return bytes_.size() - offset_; }

 private:
  BlockWriter write_;
  std::vector<std::uint8_t> bytes_;
  std::size_t offset_ = 0;
  std::uint64_t next_timestamp_ = 0;
};

// Gives a packet stream a device-like clock: positions advance with the samples delivered
// and are anchored again to the arrival time when they drift away from it (a pause).
class StreamClock {
 public:
  std::uint64_t PositionOf(std::size_t bytes, std::uint64_t now);
  void Reset() { anchored_ = false; }

 private:
  bool anchored_ = false;
  std::uint64_t anchor_ = 0;
  std::uint64_t frames_ = 0;
};

// Mixes several monitor streams (one per sink input) on a timeline anchored to the
// monotonic clock and emits contiguous 20 ms blocks a little behind real time.
class AudioMixer {
 public:
  explicit AudioMixer(std::uint64_t base_time) : base_(base_time) {}
  void Add(std::uint32_t stream, const std::uint8_t* data, std::size_t length, std::uint64_t now);
  void Remove(std::uint32_t stream) { streams_.erase(stream); }
  HRESULT EmitDue(std::uint64_t now, const BlockWriter& write);

  static constexpr std::int64_t kLatencyFrames = 4800;  // 100 ms behind the clock

 private:
  std::int64_t FrameAt(std::uint64_t t) const;
  std::uint64_t base_;
  std::int64_t out_frame_ = 0;
  std::deque<std::int32_t> acc_;                   // interleaved samples from out_frame_
  std::map<std::uint32_t, std::int64_t> streams_;  // next frame position per stream
};

// The modes' body (microphone, system, process or all-but-process sound).
Outcome<> RunAudioCapture(const ProductArguments& args);

}  // namespace lumo::capture
