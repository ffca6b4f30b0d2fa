/*
 * Feeds hand-built RTP and RTCP packets to the byte readers and to set_sender_counts and compares
 * the results exactly. Single packets come from rtp(), whose caller picks the first header byte
 * and the sizes, and the RTCP mostly from compound(). Malformed input has to give nothing, or
 * false with the bytes untouched.
 */
#include "platform/webrtc/rtp_bytes.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace varo::platform::webrtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// In a well-formed packet `first` and `extra_header` agree, which is up to the caller: 0x82
// announces two CSRCs, so it goes with 8 extra bytes.
Bytes rtp(std::uint8_t first, std::size_t extra_header, std::size_t payload, std::uint8_t padding = 0) {
  Bytes p(12 + extra_header + payload + padding, 0xAB);
  p[0] = first;
  p[8] = 0x11, p[9] = 0x22, p[10] = 0x33, p[11] = 0x44;
  // The last padding byte counts the whole padding, itself included.
  if (padding) p.back() = padding;
  return p;
}

TEST(RtpPayloadOctets, CountsOnlyThePayload) {
  // One-word header extension: profile 0xBEDE, length 1.
  Bytes with_ext = rtp(0x90, 8, 100);
  with_ext[12] = 0xBE, with_ext[13] = 0xDE, with_ext[14] = 0, with_ext[15] = 1;
  Bytes ext_too_long = with_ext;
  // 200 words are 800 bytes, far past the end of this 120-byte packet.
  ext_too_long[15] = 200;
  struct Case {
    const char* name;
    Bytes packet;
    std::optional<std::size_t> octets;
  } cases[] = {
      {"plain", rtp(0x80, 0, 1188), 1188},
      {"two CSRCs", rtp(0x82, 8, 50), 50},
      {"header extension", with_ext, 100},
      {"padding", rtp(0xA0, 0, 40, 4), 40},
      {"header only", rtp(0x80, 0, 0), 0},
      {"shorter than the fixed header", Bytes(11, 0x80), std::nullopt},
      {"CSRCs past the end", rtp(0x8F, 0, 8), std::nullopt},
      {"extension past the end", ext_too_long, std::nullopt},
      {"padding past the end",
       [] {
         Bytes b = rtp(0xA0, 0, 4, 4);
         b.back() = 200;
         return b;
       }(),
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rtp_payload_octets(c.packet), c.octets) << c.name;
  }
  EXPECT_EQ(rtp_ssrc(rtp(0x80, 0, 0)), 0x11223344u);
  EXPECT_EQ(rtp_ssrc(Bytes(11, 0x80)), std::nullopt);
  Bytes stamped = rtp(0x80, 0, 0);
  stamped[4] = 0xDE, stamped[5] = 0xAD, stamped[6] = 0xBE, stamped[7] = 0xEF;
  EXPECT_EQ(rtp_timestamp(stamped), 0xDEADBEEFu);
  // Bytes 4 to 7 are present here, yet a packet below 12 bytes yields no timestamp.
  EXPECT_EQ(rtp_timestamp(Bytes(11, 0x80)), std::nullopt);
}

// A receiver report of 0xAAAA0001, then sender reports of 0x11111111 and 0x22222222.
Bytes compound() {
  Bytes rr = {0x80, 201, 0, 1, 0xAA, 0xAA, 0x00, 0x01};
  auto sr = [](std::uint32_t ssrc) {
    // An RTCP length counts 32-bit words less one, so 6 means 28 bytes: header, SSRC and 20 more.
    Bytes b = {0x80, 200, 0, 6};
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(ssrc >> s));
    for (int i = 0; i < 20; ++i) b.push_back(static_cast<std::uint8_t>(i));
    return b;
  };
  Bytes out = rr;
  for (auto ssrc : {0x11111111u, 0x22222222u}) {
    auto b = sr(ssrc);
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

TEST(SenderCounts, SetsOnlyTheNamedSourcesCounts) {
  Bytes c = compound();
  ASSERT_TRUE(set_sender_counts(c, 0x22222222, 0x01020304, 0x0A0B0C0D));
  Bytes want = compound();
  // The 8-byte receiver report and the first 28-byte sender report come before it. The counts
  // follow 20 bytes of header, SSRC and timestamps, so bytes 56 to 63 change.
  const std::size_t second = 8 + 28;
  const std::uint8_t counts[] = {1, 2, 3, 4, 10, 11, 12, 13};
  std::copy(std::begin(counts), std::end(counts), want.begin() + static_cast<long>(second + 20));
  EXPECT_EQ(c, want);
}

TEST(SenderCounts, LeavesACompoundWithoutItsReportAlone) {
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"other sources only", compound()},
      {"length past the end",
       [] {
         Bytes b = compound();
         b[3] = 40;
         return b;
       }()},
      {"not version 2",
       [] {
         Bytes b = compound();
         b[0] = 0x40;
         return b;
       }()},
      {"sender report cut short",
       [] {
         // Names the SSRC asked for, but its 8 bytes end before the counts.
         Bytes b = {0x80, 200, 0, 1, 0x33, 0x33, 0x33, 0x33};
         return b;
       }()},
      {"empty", {}},
  };
  for (auto& c : cases) {
    const Bytes before = c.bytes;
    EXPECT_FALSE(set_sender_counts(c.bytes, 0x33333333, 1, 2)) << c.name;
    EXPECT_EQ(c.bytes, before) << c.name;
  }
}

}  // namespace
}  // namespace varo::platform::webrtc
