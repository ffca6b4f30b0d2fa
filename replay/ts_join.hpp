#pragma once
// The buffer's segments as one transport stream. The segment writer splits a single stream with
// continuous time stamps, so appending the files restores it exactly; joining them as separate
// inputs instead re-bases each file on its own start (the earliest sound packet), and those starts
// drift against the picture by up to a sound frame per file, which gives decode times that run
// backwards at the joins. Each file starts its continuity counters afresh, so they are renumbered
// to run on, or the reader would mark the first packets after every join as corrupt.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace varo::replay::ts {

inline constexpr std::size_t kPacketSize = 188;

// How much of a segment still being written holds only whole PES packets: everything before the
// last transport packet that starts one (the writer puts each PES packet down in one piece, so
// the one before it is complete). 0 when the data does not start as a transport stream.
std::size_t whole_units_end(std::span<const std::uint8_t> data);

// The presentation times (90 kHz) of the first and last picture that begin in `data`.
struct PictureTimes {
  std::optional<std::uint64_t> first, last;
};
PictureTimes picture_times(std::span<const std::uint8_t> data);

// Renumbers continuity counters across the files of one stream.
class ContinuityJoin {
 public:
  ContinuityJoin();
  // Rewrites the whole packets of the next file in place so that each stream's counter goes on from
  // where the previous file left it. Returns false (and leaves `data` as it was) when the data is not
  // a sequence of transport packets.
  bool append(std::span<std::uint8_t> data);

 private:
  std::array<std::int8_t, 8192> last_;  // per PID, -1 before its first packet
};

}  // namespace varo::replay::ts
