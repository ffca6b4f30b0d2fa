#pragma once
// Reads a transport stream back for the tests: packets, and the PES packets of the video PID.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace varo::recorder::test_support {

struct TsPacket {
  std::uint16_t pid = 0;
  bool unit_start = false;
  std::uint8_t cc = 0;
  bool random_access = false;
  std::optional<std::uint64_t> pcr_base;
  std::vector<std::uint8_t> payload;
};

// Empty when the bytes are not whole, well-formed packets.
inline std::vector<TsPacket> read_packets(std::span<const std::uint8_t> ts) {
  std::vector<TsPacket> out;
  if (ts.size() % 188 != 0) return {};
  for (std::size_t at = 0; at < ts.size(); at += 188) {
    auto p = ts.subspan(at, 188);
    if (p[0] != 0x47) return {};
    TsPacket k;
    k.pid = static_cast<std::uint16_t>(((p[1] & 0x1F) << 8) | p[2]);
    k.unit_start = (p[1] & 0x40) != 0;
    k.cc = p[3] & 0x0F;
    std::size_t body = 4;
    if (p[3] & 0x20) {
      const std::size_t len = p[4];
      if (len == 0 || 5 + len > 188) return {};
      k.random_access = (p[5] & 0x40) != 0;
      if (p[5] & 0x10) {
        k.pcr_base = (std::uint64_t{p[6]} << 25) | (std::uint64_t{p[7]} << 17) | (std::uint64_t{p[8]} << 9) |
                     (std::uint64_t{p[9]} << 1) | (p[10] >> 7);
      }
      body = 5 + len;
    }
    k.payload.assign(p.begin() + static_cast<std::ptrdiff_t>(body), p.end());
    out.push_back(std::move(k));
  }
  return out;
}

struct Pes {
  std::uint64_t pts = 0;
  std::optional<std::uint64_t> dts;
  bool random_access = false;
  std::optional<std::uint64_t> pcr_base;
  std::vector<std::uint8_t> data;  // the access unit after the header
  std::size_t tables_before = 0;   // PAT packets since the previous unit
};

inline std::uint64_t read_timestamp(const std::uint8_t* b) {
  return (std::uint64_t{static_cast<std::uint8_t>((b[0] >> 1) & 0x07)} << 30) | (std::uint64_t{b[1]} << 22) |
         (std::uint64_t{static_cast<std::uint8_t>(b[2] >> 1)} << 15) | (std::uint64_t{b[3]} << 7) | (b[4] >> 1);
}

// The video PES packets in order; empty when a unit is malformed.
inline std::vector<Pes> read_video(std::span<const std::uint8_t> ts, std::uint16_t video_pid = 0x1000) {
  std::vector<Pes> out;
  std::vector<std::uint8_t> cur;
  std::size_t tables = 0;
  bool random_access = false;
  std::optional<std::uint64_t> pcr;
  std::size_t pending_tables = 0;
  auto finish = [&]() -> bool {
    if (cur.empty()) return true;
    if (cur.size() < 14 || cur[0] != 0 || cur[1] != 0 || cur[2] != 1 || cur[3] != 0xE0) return false;
    Pes pes;
    const std::size_t hlen = cur[8];
    if (9 + hlen > cur.size()) return false;
    pes.pts = read_timestamp(&cur[9]);
    if ((cur[7] & 0xC0) == 0xC0) pes.dts = read_timestamp(&cur[14]);
    pes.data.assign(cur.begin() + static_cast<std::ptrdiff_t>(9 + hlen), cur.end());
    pes.random_access = random_access;
    pes.pcr_base = pcr;
    pes.tables_before = pending_tables;
    out.push_back(std::move(pes));
    cur.clear();
    return true;
  };
  for (auto& p : read_packets(ts)) {
    if (p.pid == 0) ++tables;
    if (p.pid != video_pid) continue;
    if (p.unit_start) {
      if (!finish()) return {};
      random_access = p.random_access;
      pcr = p.pcr_base;
      pending_tables = tables;
      tables = 0;
    }
    cur.insert(cur.end(), p.payload.begin(), p.payload.end());
  }
  if (!finish()) return {};
  return out;
}

}  // namespace varo::recorder::test_support
