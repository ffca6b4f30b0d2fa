#pragma once
// The transport stream's bytes: program tables, PES headers and 188-byte packets of one program
// with one video stream. Every byte is fixed, so the tests compare whole packets. Free of the
// rest of the program so that a fuzzer can build it alone.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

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

namespace ts_mux {

inline constexpr std::size_t kPacketSize = 188;
inline constexpr std::uint16_t kPidPat = 0x0000;
inline constexpr std::uint16_t kPidPmt = 0x0100;
inline constexpr std::uint16_t kPidVideo = 0x1000;
inline constexpr std::uint32_t kTableCycle = 60;

// Appends one access unit (Annex B) as transport packets: the tables when due, then its PES packet
// (built in `pes`) on the video PID. Times are 90 kHz; a decode time is carried only when it is
// earlier than the presentation time.
void append_unit(TsMuxState& state, std::vector<std::uint8_t>& out, std::vector<std::uint8_t>& pes,
                 std::span<const std::uint8_t> unit, std::uint64_t pts, std::optional<std::uint64_t> dts);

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
