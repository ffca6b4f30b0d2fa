#include "platform/webrtc/rtp_bytes.hpp"

namespace varo::platform::webrtc {

namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

constexpr std::size_t kFixedHeader = 12;
constexpr std::uint8_t kSenderReport = 200;
// Header, sender SSRC, NTP time, RTP time, packet count, octet count.
constexpr std::size_t kSenderInfoEnd = 28;

}  // namespace

void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

std::optional<std::size_t> rtp_header_length(std::span<const std::uint8_t> packet) {
  if (packet.size() < kFixedHeader) return std::nullopt;
  std::size_t header = kFixedHeader + 4 * std::size_t{static_cast<std::uint8_t>(packet[0] & 0x0F)};
  if (packet[0] & 0x10) {
    if (packet.size() < header + 4) return std::nullopt;
    header += 4 + 4 * ((std::size_t{packet[header + 2]} << 8) | packet[header + 3]);
  }
  if (packet.size() < header) return std::nullopt;
  return header;
}

std::optional<std::size_t> rtp_payload_octets(std::span<const std::uint8_t> packet) {
  const auto length = rtp_header_length(packet);
  if (!length) return std::nullopt;
  const std::size_t header = *length;
  std::size_t padding = 0;
  if (packet[0] & 0x20) padding = packet.back();
  if (packet.size() < header + padding) return std::nullopt;
  return packet.size() - header - padding;
}

std::optional<std::uint32_t> rtp_ssrc(std::span<const std::uint8_t> packet) {
  if (packet.size() < kFixedHeader) return std::nullopt;
  return be32(packet.data() + 8);
}

std::optional<std::uint32_t> rtp_timestamp(std::span<const std::uint8_t> packet) {
  if (packet.size() < kFixedHeader) return std::nullopt;
  return be32(packet.data() + 4);
}

bool set_sender_counts(std::span<std::uint8_t> compound, std::uint32_t ssrc, std::uint32_t packets,
                       std::uint32_t octets) {
  std::size_t at = 0;
  while (at + 4 <= compound.size()) {
    const std::size_t length = 4 * (1 + ((std::size_t{compound[at + 2]} << 8) | compound[at + 3]));
    if ((compound[at] >> 6) != 2 || at + length > compound.size()) return false;
    if (compound[at + 1] == kSenderReport && length >= kSenderInfoEnd && be32(&compound[at + 4]) == ssrc) {
      put_be32(&compound[at + 20], packets);
      put_be32(&compound[at + 24], octets);
      return true;
    }
    at += length;
  }
  return false;
}

}  // namespace varo::platform::webrtc
