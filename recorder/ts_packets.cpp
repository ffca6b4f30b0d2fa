#include "recorder/ts_packets.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace varo::recorder {

namespace ts_mux {

namespace {

constexpr std::uint8_t kStreamId = 0xE0;
constexpr std::size_t kPesHeaderWithDts = 19;

std::uint8_t& counter_for(TsMuxState& s, std::uint16_t pid) {
  if (pid == kPidPat) return s.cc_pat;
  if (pid == kPidPmt) return s.cc_pmt;
  return s.cc_video;
}

// One section with its checksum behind a zero pointer field, as a packet's payload.
template <std::size_t N>
std::array<std::uint8_t, N + 5> section_payload(const std::array<std::uint8_t, N>& section) {
  std::array<std::uint8_t, N + 5> out{};
  std::memcpy(out.data() + 1, section.data(), N);
  const auto crc = crc32(section);
  out[N + 1] = static_cast<std::uint8_t>(crc >> 24);
  out[N + 2] = static_cast<std::uint8_t>(crc >> 16);
  out[N + 3] = static_cast<std::uint8_t>(crc >> 8);
  out[N + 4] = static_cast<std::uint8_t>(crc);
  return out;
}

// A 33-bit time in the five-byte form, behind the 4-bit prefix.
void append_timestamp(std::vector<std::uint8_t>& out, std::uint8_t prefix, std::uint64_t t) {
  out.push_back(static_cast<std::uint8_t>((prefix << 4) | 0x01 | ((t >> 29) & 0x0E)));
  out.push_back(static_cast<std::uint8_t>(t >> 22));
  out.push_back(static_cast<std::uint8_t>(((t >> 14) & 0xFF) | 0x01));
  out.push_back(static_cast<std::uint8_t>(t >> 7));
  out.push_back(static_cast<std::uint8_t>(((t << 1) & 0xFF) | 0x01));
}

bool key_header(std::uint8_t h, bool hevc) {
  if (hevc) {
    const int type = (h >> 1) & 0x3F;
    return type >= 16 && type <= 21;
  }
  return (h & 0x1F) == 5;
}

}  // namespace

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::uint8_t b : bytes) {
    crc ^= static_cast<std::uint32_t>(b) << 24;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

std::uint64_t to_90khz(std::int64_t ts) {
  // Split to keep ts × 9 inside 64 bits for any time.
  const auto t = static_cast<std::uint64_t>(std::max<std::int64_t>(ts, 0));
  return t / 1000 * 9 + t % 1000 * 9 / 1000;
}

void append_pes_header(std::vector<std::uint8_t>& out, std::uint64_t pts, std::optional<std::uint64_t> dts) {
  const bool both = dts && *dts != pts;
  const std::uint8_t head[] = {0x00,
                               0x00,
                               0x01,
                               kStreamId,
                               0x00,
                               0x00,
                               0x80,
                               static_cast<std::uint8_t>(both ? 0xC0 : 0x80),
                               static_cast<std::uint8_t>(both ? 10 : 5)};
  out.insert(out.end(), std::begin(head), std::end(head));
  append_timestamp(out, both ? 0x3 : 0x2, pts);
  if (both) append_timestamp(out, 0x1, *dts);
}

bool is_key_frame(std::span<const std::uint8_t> d, bool hevc) {
  const std::size_t n = d.size();
  if (n < 5) return false;
  std::size_t i = 0;
  while (i <= n - 5) {
    std::optional<std::size_t> header;
    if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) header = i + 3;
    else if (i + 5 < n && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 0 && d[i + 3] == 1) header = i + 4;
    if (!header) {
      ++i;
      continue;
    }
    if (key_header(d[*header], hevc)) return true;
    i = *header + 1;
  }
  return false;
}

std::size_t write_packet(TsMuxState& state, std::vector<std::uint8_t>& buffer, std::uint16_t pid, bool unit_start,
                         std::span<const std::uint8_t> payload, bool has_pcr, std::uint64_t pcr, bool random_access) {
  std::uint8_t& cc = counter_for(state, pid);
  const std::size_t n = payload.size();
  std::size_t p = 0;
  std::optional<std::size_t> af;  // adaptation_field_length
  if (has_pcr) {
    p = std::min<std::size_t>(n, 176);
    af = 183 - p;
  } else {
    const std::size_t g = random_access ? 182 : 184;
    if (n >= g) {
      p = g;
      if (random_access) af = 1;
    } else if (!random_access && n == 183) {
      p = 182;  // a one-byte field would hold no flags byte
      af = 1;
    } else {
      p = n;
      af = 183 - p;
    }
  }

  std::array<std::uint8_t, kPacketSize> pkt;
  pkt.fill(0xFF);
  pkt[0] = 0x47;
  pkt[1] = static_cast<std::uint8_t>((unit_start ? 0x40 : 0x00) | ((pid >> 8) & 0x1F));
  pkt[2] = static_cast<std::uint8_t>(pid & 0xFF);
  std::size_t at = 4;
  if (!af) {
    pkt[3] = static_cast<std::uint8_t>(0x10 | cc);
  } else {
    pkt[3] = static_cast<std::uint8_t>(0x30 | cc);
    pkt[4] = static_cast<std::uint8_t>(*af);
    pkt[5] = static_cast<std::uint8_t>((random_access ? 0x40 : 0x00) | (has_pcr ? 0x10 : 0x00));
    if (has_pcr) {
      pkt[6] = static_cast<std::uint8_t>(pcr >> 25);
      pkt[7] = static_cast<std::uint8_t>(pcr >> 17);
      pkt[8] = static_cast<std::uint8_t>(pcr >> 9);
      pkt[9] = static_cast<std::uint8_t>(pcr >> 1);
      pkt[10] = static_cast<std::uint8_t>(((pcr & 1) << 7) | 0x7E);
      pkt[11] = 0x00;
    }
    at = 5 + *af;
  }
  if (p > 0) std::memcpy(pkt.data() + at, payload.data(), p);
  buffer.insert(buffer.end(), pkt.begin(), pkt.end());
  cc = static_cast<std::uint8_t>((cc + 1) & 0x0F);
  return p;
}

void write_pat(TsMuxState& state, std::vector<std::uint8_t>& buffer) {
  static const auto payload = section_payload(
      std::array<std::uint8_t, 12>{0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xE1, 0x00});
  write_packet(state, buffer, kPidPat, true, payload, false, 0, false);
}

void write_pmt(TsMuxState& state, std::vector<std::uint8_t>& buffer) {
  const std::uint8_t stream_type = state.hevc ? 0x24 : 0x1B;
  const auto payload = section_payload(std::array<std::uint8_t, 17>{
      0x02, 0xB0, 0x12, 0x00, 0x01, 0xC1, 0x00, 0x00, 0xF0, 0x00, 0xF0, 0x00, stream_type, 0xF0, 0x00, 0xF0, 0x00});
  write_packet(state, buffer, kPidPmt, true, payload, false, 0, false);
}

void append_unit(TsMuxState& st, std::vector<std::uint8_t>& out, std::vector<std::uint8_t>& pes,
                 std::span<const std::uint8_t> unit, std::uint64_t pts, std::optional<std::uint64_t> dts) {
  // A decode time after the presentation time is not believed.
  if (dts && *dts >= pts) dts.reset();
  const bool key = is_key_frame(unit, st.hevc);
  if (!st.psi_written || st.au_in_cycle == 0) {
    write_pat(st, out);
    write_pmt(st, out);
    st.psi_written = true;
  }
  st.au_in_cycle = (st.au_in_cycle + 1) % kTableCycle;

  pes.clear();
  pes.reserve(kPesHeaderWithDts + unit.size());
  append_pes_header(pes, pts, dts);
  pes.insert(pes.end(), unit.begin(), unit.end());

  // The clock reference may not run ahead of the decode time.
  const std::uint64_t pcr = dts ? *dts : pts;
  std::size_t offset = 0;
  while (offset < pes.size()) {
    const bool first = offset == 0;
    const auto took = write_packet(st, out, kPidVideo, first, std::span(pes).subspan(offset), first, pcr,
                                   first && (key || !st.started));
    if (took == 0) break;
    offset += took;
  }
  st.started = true;
}

}  // namespace ts_mux
}  // namespace varo::recorder
