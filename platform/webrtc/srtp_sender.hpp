#pragma once
// SRTP protection of one outgoing RTP source with AES in counter mode and HMAC-SHA1, the suites a
// DTLS-SRTP handshake with a browser settles on (AES_CM_128/256 with an 80- or 32-bit tag). Its
// packets are the bytes libsrtp2 makes from the same master key for the same source.
//
// It exists for the share's fan-out: libsrtp2 as Debian builds it sets up and tears down a cipher
// and a digest in NSS for every packet, under NSS's locks, which cost several times the crypto
// itself. Here both contexts live as long as the session; a packet only resets the counter.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "core/result.hpp"

namespace varo::platform::webrtc {

enum class SrtpSuite { AesCm128Sha1_80, AesCm128Sha1_32, AesCm256Sha1_80, AesCm256Sha1_32 };

// The suite of the stack's encoder's "rtp-cipher" and "rtp-auth" nicks; nothing for one this
// sender does not make (AES-GCM among them).
std::optional<SrtpSuite> srtp_suite_of(std::string_view cipher, std::string_view auth);
// The master key and salt together, as the handshake exports them.
std::size_t srtp_master_length(SrtpSuite suite);
// The authentication tag a protected packet grows by.
std::size_t srtp_tag_length(SrtpSuite suite);

class SrtpSender {
 public:
  // The largest tag of any suite: what a packet's buffer needs beyond the packet.
  static constexpr std::size_t kMaxTag = 10;

  // A session for the source `ssrc`, its packet index starting as a new sender's does.
  static Result<SrtpSender> create(SrtpSuite suite, std::span<const std::uint8_t> master, std::uint32_t ssrc);

  SrtpSender(SrtpSender&&) noexcept;
  SrtpSender& operator=(SrtpSender&&) noexcept;
  ~SrtpSender();

  // Protects the RTP packet in the first `length` bytes of `buffer` in place and returns the
  // protected length (the tag appended). A packet sent again under a sequence number already
  // used keeps its index, so that a retransmission is the packet sent before, byte for byte.
  // Fails for a packet of another source, one shorter than its header says, or a buffer
  // without room for the tag.
  [[nodiscard]] Result<std::size_t> protect(std::span<std::uint8_t> buffer, std::size_t length);

 private:
  struct Contexts;
  SrtpSender(SrtpSuite suite, std::uint32_t ssrc, std::unique_ptr<Contexts> contexts);
  std::uint64_t index_of(std::uint16_t seq);

  SrtpSuite suite_;
  std::uint32_t ssrc_;
  std::unique_ptr<Contexts> contexts_;
  // The highest packet index used so far (roll-over counter and sequence number), once any was.
  std::optional<std::uint64_t> highest_;
};

}  // namespace varo::platform::webrtc
