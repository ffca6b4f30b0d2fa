#pragma once
// A minimal MPEG transport stream writer: one program with one video stream, the program tables
// repeated every 60 access units, one PES packet per access unit. Every byte it writes is fixed,
// so the tests compare whole packets. Without a muxer the same call writes access units bare.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/result.hpp"
#include "recorder/encoder_input.hpp"

namespace varo::recorder {

struct TsMuxState {
  std::uint32_t au_in_cycle = 0;  // position of the next unit in the 60-unit table cycle
  std::uint8_t cc_pat = 0;        // continuity counters, 4 bits each
  std::uint8_t cc_pmt = 0;
  std::uint8_t cc_video = 0;
  bool hevc = false;
  bool psi_written = false;
  bool started = false;
};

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
  EncoderInput* encoder = nullptr;
  std::optional<TsMuxState> mux;       // none: units are written bare
  std::shared_ptr<PtsQueue> pts;       // may be null
  std::uint64_t index = 0;             // units written so far
  std::uint32_t fps = 0;               // 0 counts as 1
  std::vector<std::uint8_t> scratch;   // the packets of one unit, reused
  std::vector<std::uint8_t> pes;       // the PES packet of one unit, reused
  std::shared_ptr<std::atomic<std::uint64_t>> frames_pushed;  // +1 per unit written; may be null
};

// The times an encoder reported with a unit (100-ns units), when it reported them.
struct UnitTimes {
  std::optional<std::int64_t> time;
  std::optional<std::int64_t> decode_time;
};

namespace ts_mux {

inline constexpr std::size_t kPacketSize = 188;
inline constexpr std::uint16_t kPidPat = 0x0000;
inline constexpr std::uint16_t kPidPmt = 0x0100;
inline constexpr std::uint16_t kPidVideo = 0x1000;
inline constexpr std::uint32_t kTableCycle = 60;

// Writes one access unit (Annex B, start codes included) to the encoder's input, in one write.
// The time is the unit's own when the encoder reported one, else the next queued capture time,
// else the unit's index at the frame rate. A decode time earlier than that time is carried too.
Status write_access_unit(AccessUnitSink& sink, std::span<const std::uint8_t> data, UnitTimes times = {});

// Appends exactly one 188-byte packet and returns how many payload bytes it took (at most 184).
std::size_t write_packet(TsMuxState& state, std::vector<std::uint8_t>& buffer, std::uint16_t pid, bool unit_start,
                         std::span<const std::uint8_t> payload, bool has_pcr, std::uint64_t pcr, bool random_access);
void write_pat(TsMuxState& state, std::vector<std::uint8_t>& buffer);
void write_pmt(TsMuxState& state, std::vector<std::uint8_t>& buffer);

// An IDR slice (H.264), or a BLA, IDR or CRA picture (HEVC), after a 3- or 4-byte start code.
bool is_key_frame(std::span<const std::uint8_t> unit, bool hevc);
// CRC-32/MPEG-2.
std::uint32_t crc32(std::span<const std::uint8_t> bytes);
// The PES header for a 90 kHz time; with a different decode time both are carried.
void append_pes_header(std::vector<std::uint8_t>& out, std::uint64_t pts, std::optional<std::uint64_t> dts);
// 100-ns units to 90 kHz, negative times as 0.
std::uint64_t to_90khz(std::int64_t ts);

}  // namespace ts_mux
}  // namespace varo::recorder
