#pragma once
// RTP packets of the share's video: the packetizers for H.264 (RFC 6184, packetization mode 1:
// single NAL units and FU-A fragments) and VP8 (RFC 7741, with a 15-bit picture ID), and the header
// fields each viewer's writer writes into its own copy.
#include <cstdint>
#include <span>
#include <vector>

#include "core/result.hpp"

namespace varo::share::rtp {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::size_t kMtu = 1200;  // payload plus the fixed header

using Packet = std::vector<std::uint8_t>;

// Cuts one encoded frame into packets of at most `mtu` bytes, the last one with the marker bit.
// Payload type, SSRC and sequence numbers are placeholders the writer replaces; the timestamp is 0.
class Packetizer {
 public:
  Packetizer(bool h264, std::uint32_t ssrc, std::uint16_t first_seq, std::size_t mtu = kMtu);
  bool h264() const { return h264_; }
  // An empty list when the frame holds nothing to send.
  Result<std::vector<Packet>> packetize(std::span<const std::uint8_t> frame);
  // The same into `out`, whose packets' buffers are used again: once a stream's frame sizes have
  // settled, a frame costs no allocation. `out` is replaced whole, also on a failure.
  Status packetize_into(std::span<const std::uint8_t> frame, std::vector<Packet>& out);

 private:
  void push(std::vector<Packet>& out, std::size_t& used, std::span<const std::uint8_t> head,
            std::span<const std::uint8_t> body);
  Status h264_packets(std::span<const std::uint8_t> frame, std::vector<Packet>& out, std::size_t& used);
  Status vp8_packets(std::span<const std::uint8_t> frame, std::vector<Packet>& out, std::size_t& used);

  bool h264_;
  std::uint32_t ssrc_;
  std::uint16_t seq_;
  std::size_t mtu_;
  std::uint16_t picture_id_ = 0;
};

// Writes sequence number, timestamp, SSRC and payload type into a packet (marker bit kept).
void set_header(Packet& p, std::uint16_t seq, std::uint32_t timestamp, std::uint32_t ssrc, std::uint8_t payload_type);
std::size_t payload_size(const Packet& p);
bool marker(const Packet& p);
std::uint16_t sequence(const Packet& p);

// The NAL units of an Annex-B access unit (start codes removed).
std::vector<std::span<const std::uint8_t>> annexb_units(std::span<const std::uint8_t> au);

}  // namespace varo::share::rtp
