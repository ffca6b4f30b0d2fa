#pragma once
// The muxer as the writer uses it: one access unit at a time, as MPEG-TS (tables repeated every
// 60 units, one PES packet per unit) or, without a muxer, bare; each in one write to the encoder.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/result.hpp"
#include "media/encode/encoder_input.hpp"
#include "recorder/ts_packets.hpp"

namespace varo::recorder {

// Capture times (100-ns units) of the pictures handed to the encoder, first in first out.
class PtsQueue {
 public:
  void push(std::int64_t ts);
  std::optional<std::int64_t> pop();
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::int64_t> q_;
};

// What the writer hands the muxer with every unit; built once per recording.
struct AccessUnitSink {
  media::encode::EncoderInput* encoder = nullptr;
  std::optional<TsMuxState> mux;                              // none: units are written bare
  std::shared_ptr<PtsQueue> pts;                              // may be null
  std::uint64_t index = 0;                                    // units written so far
  std::uint32_t fps = 0;                                      // 0 counts as 1
  std::vector<std::uint8_t> scratch;                          // the packets of one unit, reused
  std::vector<std::uint8_t> pes;                              // the PES packet of one unit, reused
  std::shared_ptr<std::atomic<std::uint64_t>> frames_pushed;  // +1 per unit written; may be null
};

// The times an encoder reported with a unit (100-ns units), when it reported them.
struct UnitTimes {
  std::optional<std::int64_t> time;
  std::optional<std::int64_t> decode_time;
};

namespace ts_mux {

// Writes one access unit (Annex B, start codes included) to the encoder's input, in one write.
// The time is the unit's own when the encoder reported one, else the next queued capture time,
// else the unit's index at the frame rate. A decode time earlier than that time is carried too.
Status write_access_unit(AccessUnitSink& sink, std::span<const std::uint8_t> data, UnitTimes times = {});

}  // namespace ts_mux
}  // namespace varo::recorder
