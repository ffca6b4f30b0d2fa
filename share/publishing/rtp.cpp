#include "share/publishing/rtp.hpp"

#include <algorithm>

namespace varo::share::rtp {

namespace {
constexpr std::uint8_t kFuA = 28;
constexpr std::uint8_t kNalAud = 9;
constexpr std::uint8_t kNalFiller = 12;
constexpr std::size_t kVp8Descriptor = 4;  // X|S|PID, I, two bytes of picture ID
}  // namespace

std::vector<std::span<const std::uint8_t>> annexb_units(std::span<const std::uint8_t> au) {
  std::vector<std::span<const std::uint8_t>> out;
  const std::size_t n = au.size();
  std::size_t i = 0;
  std::size_t start = std::size_t(-1);
  while (i + 3 <= n) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      if (start != std::size_t(-1)) {
        std::size_t end = i;
        while (end > start && au[end - 1] == 0) --end;  // the zero of a four-byte start code
        if (end > start) out.push_back(au.subspan(start, end - start));
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start != std::size_t(-1) && start < n) out.push_back(au.subspan(start));
  return out;
}

Packetizer::Packetizer(bool h264, std::uint32_t ssrc, std::uint16_t first_seq, std::size_t mtu)
    : h264_(h264), ssrc_(ssrc), seq_(first_seq), mtu_(mtu) {}

void Packetizer::push(std::vector<Packet>& out, std::size_t& used, std::span<const std::uint8_t> head,
                      std::span<const std::uint8_t> body) {
  if (used == out.size()) out.emplace_back();
  Packet& p = out[used++];
  p.resize(kHeaderSize + head.size() + body.size());
  std::fill(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(kHeaderSize), std::uint8_t{0});
  p[0] = 0x80;
  std::copy(head.begin(), head.end(), p.begin() + kHeaderSize);
  std::copy(body.begin(), body.end(), p.begin() + static_cast<std::ptrdiff_t>(kHeaderSize + head.size()));
  set_header(p, seq_++, 0, ssrc_, 0);
}

Result<std::vector<Packet>> Packetizer::packetize(std::span<const std::uint8_t> frame) {
  std::vector<Packet> out;
  VARO_TRY(packetize_into(frame, out));
  return out;
}

Status Packetizer::packetize_into(std::span<const std::uint8_t> frame, std::vector<Packet>& out) {
  std::size_t used = 0;
  // Shrunk on every way out: what is left of a longer frame before is no packet of this one.
  struct Trim {
    std::vector<Packet>& out;
    std::size_t& used;
    ~Trim() { out.resize(used); }
  } trim{out, used};
  if (mtu_ <= kHeaderSize + kVp8Descriptor) return fail("RTP 包长上限过小");
  VARO_TRY(h264_ ? h264_packets(frame, out, used) : vp8_packets(frame, out, used));
  if (used > 0) out[used - 1][1] |= 0x80;
  return {};
}

Status Packetizer::h264_packets(std::span<const std::uint8_t> frame, std::vector<Packet>& out, std::size_t& used) {
  const std::size_t room = mtu_ - kHeaderSize;
  for (auto nal : annexb_units(frame)) {
    const std::uint8_t type = nal[0] & 0x1F;
    if (type == kNalAud || type == kNalFiller) continue;  // nothing a receiver needs
    if (nal.size() <= room) {
      push(out, used, {}, nal);
      continue;
    }
    const std::uint8_t indicator = static_cast<std::uint8_t>((nal[0] & 0xE0) | kFuA);
    auto body = nal.subspan(1);
    const std::size_t chunk = room - 2;
    bool first = true;
    while (!body.empty()) {
      const std::size_t take = std::min(chunk, body.size());
      const bool last = take == body.size();
      const std::uint8_t header = static_cast<std::uint8_t>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type);
      const std::uint8_t head[2] = {indicator, header};
      push(out, used, head, body.first(take));
      body = body.subspan(take);
      first = false;
    }
  }
  return {};
}

Status Packetizer::vp8_packets(std::span<const std::uint8_t> frame, std::vector<Packet>& out, std::size_t& used) {
  if (frame.empty()) return {};
  const std::size_t chunk = mtu_ - kHeaderSize - kVp8Descriptor;
  auto body = frame;
  bool first = true;
  while (!body.empty()) {
    const std::size_t take = std::min(chunk, body.size());
    const std::uint8_t head[kVp8Descriptor] = {
        static_cast<std::uint8_t>(0x80 | (first ? 0x10 : 0)),           // X, S; partition 0
        0x80,                                                           // I: a picture ID follows
        static_cast<std::uint8_t>(0x80 | ((picture_id_ >> 8) & 0x7F)),  // M: 15 bits
        static_cast<std::uint8_t>(picture_id_ & 0xFF)};
    push(out, used, head, body.first(take));
    body = body.subspan(take);
    first = false;
  }
  picture_id_ = static_cast<std::uint16_t>((picture_id_ + 1) & 0x7FFF);
  return {};
}

void set_header(Packet& p, std::uint16_t seq, std::uint32_t ts, std::uint32_t ssrc, std::uint8_t pt) {
  if (p.size() < kHeaderSize) return;
  p[1] = static_cast<std::uint8_t>((p[1] & 0x80) | (pt & 0x7F));
  p[2] = static_cast<std::uint8_t>(seq >> 8);
  p[3] = static_cast<std::uint8_t>(seq);
  p[4] = static_cast<std::uint8_t>(ts >> 24);
  p[5] = static_cast<std::uint8_t>(ts >> 16);
  p[6] = static_cast<std::uint8_t>(ts >> 8);
  p[7] = static_cast<std::uint8_t>(ts);
  p[8] = static_cast<std::uint8_t>(ssrc >> 24);
  p[9] = static_cast<std::uint8_t>(ssrc >> 16);
  p[10] = static_cast<std::uint8_t>(ssrc >> 8);
  p[11] = static_cast<std::uint8_t>(ssrc);
}

std::size_t payload_size(const Packet& p) { return p.size() > kHeaderSize ? p.size() - kHeaderSize : 0; }
bool marker(const Packet& p) { return p.size() >= 2 && (p[1] & 0x80) != 0; }
std::uint16_t sequence(const Packet& p) { return p.size() >= 4 ? static_cast<std::uint16_t>((p[2] << 8) | p[3]) : 0; }

}  // namespace varo::share::rtp
