#pragma once
// What the direct send path reads and writes in the bytes of RTP and RTCP packets. Both only ever
// see packets of our own making (the writer's RTP, the RTP session's outgoing RTCP).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace varo::platform::webrtc {

// The length of the RTP packet's header: the fixed part, CSRCs and header extension. Nothing for a
// packet shorter than its header says.
std::optional<std::size_t> rtp_header_length(std::span<const std::uint8_t> packet);

// The octets a sender report counts for one RTP packet: its payload, without the fixed header,
// CSRCs, header extension and padding. Nothing for a packet shorter than its header says.
std::optional<std::size_t> rtp_payload_octets(std::span<const std::uint8_t> packet);

// Writes `v` big-endian into the four bytes at `p`, as RTP and RTCP carry their numbers.
void put_be32(std::uint8_t* p, std::uint32_t v);

// The RTP packet's SSRC and timestamp; nothing for one shorter than the fixed header.
std::optional<std::uint32_t> rtp_ssrc(std::span<const std::uint8_t> packet);
std::optional<std::uint32_t> rtp_timestamp(std::span<const std::uint8_t> packet);

// Sets the packet and octet counts of the sender report of `ssrc` in an RTCP compound packet.
// False when the compound holds no sender report of that source (or is malformed there); the
// bytes are then left as they were.
bool set_sender_counts(std::span<std::uint8_t> compound, std::uint32_t ssrc, std::uint32_t packets,
                       std::uint32_t octets);

}  // namespace varo::platform::webrtc
