#include "replay/ts_join.hpp"

#include <bitset>

namespace varo::replay::ts {

namespace {

constexpr std::uint8_t kSync = 0x47;

bool unit_start(const std::uint8_t* p) { return (p[1] & 0x40) != 0; }
std::uint16_t pid_of(const std::uint8_t* p) { return static_cast<std::uint16_t>(((p[1] & 0x1f) << 8) | p[2]); }
bool has_payload(const std::uint8_t* p) { return (p[3] & 0x10) != 0; }

// Where the payload of a packet begins, or kPacketSize when it has none.
std::size_t payload_offset(const std::uint8_t* p) {
  if (!has_payload(p)) return kPacketSize;
  std::size_t at = 4;
  if (p[3] & 0x20) at += 1 + static_cast<std::size_t>(p[4]);
  return at < kPacketSize ? at : kPacketSize;
}

// The presentation time of a picture's PES header at the start of this packet's payload.
std::optional<std::uint64_t> picture_pts(const std::uint8_t* p) {
  if (!unit_start(p)) return std::nullopt;
  const std::size_t at = payload_offset(p);
  if (kPacketSize - at < 14) return std::nullopt;
  const std::uint8_t* h = p + at;
  if (h[0] != 0 || h[1] != 0 || h[2] != 1 || (h[3] & 0xf0) != 0xe0) return std::nullopt;
  if ((h[7] & 0x80) == 0) return std::nullopt;
  const std::uint8_t* t = h + 9;
  return (static_cast<std::uint64_t>((t[0] >> 1) & 0x07) << 30) | (static_cast<std::uint64_t>(t[1]) << 22) |
         (static_cast<std::uint64_t>(t[2] >> 1) << 15) | (static_cast<std::uint64_t>(t[3]) << 7) |
         static_cast<std::uint64_t>(t[4] >> 1);
}

}  // namespace

std::size_t whole_units_end(std::span<const std::uint8_t> data) {
  std::size_t end = 0;
  for (std::size_t at = 0; at + kPacketSize <= data.size(); at += kPacketSize) {
    const std::uint8_t* p = data.data() + at;
    if (p[0] != kSync) break;
    if (unit_start(p)) end = at;
  }
  return end;
}

PictureTimes picture_times(std::span<const std::uint8_t> data) {
  PictureTimes t;
  for (std::size_t at = 0; at + kPacketSize <= data.size(); at += kPacketSize) {
    const std::uint8_t* p = data.data() + at;
    if (p[0] != kSync) break;
    if (auto pts = picture_pts(p)) {
      if (!t.first) t.first = pts;
      t.last = pts;
    }
  }
  return t;
}

ContinuityJoin::ContinuityJoin() { last_.fill(-1); }

bool ContinuityJoin::append(std::span<std::uint8_t> data) {
  if (data.size() % kPacketSize != 0) return false;
  for (std::size_t at = 0; at < data.size(); at += kPacketSize)
    if (data[at] != kSync) return false;
  // Each stream keeps its own steps within the file; only where it starts moves.
  std::array<std::uint8_t, 8192> shift{};
  std::bitset<8192> seen;
  for (std::size_t at = 0; at < data.size(); at += kPacketSize) {
    std::uint8_t* p = data.data() + at;
    const std::uint16_t pid = pid_of(p);
    if (pid == 0x1fff) continue;  // null packets carry no counter that matters
    const std::uint8_t cc = p[3] & 0x0f;
    if (!seen[pid]) {
      seen[pid] = true;
      if (last_[pid] >= 0) {
        // A packet without payload repeats the counter; one with payload steps it.
        const int want = has_payload(p) ? (last_[pid] + 1) & 0x0f : last_[pid];
        shift[pid] = static_cast<std::uint8_t>((want - cc) & 0x0f);
      }
    }
    const std::uint8_t renumbered = static_cast<std::uint8_t>((cc + shift[pid]) & 0x0f);
    p[3] = static_cast<std::uint8_t>((p[3] & 0xf0) | renumbered);
    last_[pid] = static_cast<std::int8_t>(renumbered);
  }
  return true;
}

}  // namespace varo::replay::ts
