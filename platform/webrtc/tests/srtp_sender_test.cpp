/*
 * Holds SrtpSender to libsrtp2: both get the same master key, source and packets, and their output
 * must match byte for byte. packet() builds the plain RTP, ours() and theirs() protect copies of
 * it, and reference_sender() sets up the library's session. Both sides carry a packet index from
 * call to call, so each has to see the same packets in the same order. The remaining tests cover
 * tag sizes, refused input and the suite lookup.
 */
#include "platform/webrtc/srtp_sender.hpp"

#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace varo::platform::webrtc {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint32_t kSsrc = 0x5EEDF00Du;

struct SrtpLibrary {
  SrtpLibrary() { EXPECT_EQ(srtp_init(), srtp_err_status_ok); }
};

struct SessionFree {
  void operator()(srtp_t s) const { srtp_dealloc(s); }
};
using Session = std::unique_ptr<std::remove_pointer_t<srtp_t>, SessionFree>;

// libsrtp2 set up as a sender of the same source with the same master key: the reference.
Session reference_sender(SrtpSuite suite, Bytes master) {
  // srtp_init has to run before the first srtp_create; the function-local static runs it once,
  // however many sessions are made.
  static SrtpLibrary once;
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof policy);
  switch (suite) {
    case SrtpSuite::AesCm128Sha1_80: srtp_crypto_policy_set_rtp_default(&policy.rtp); break;
    case SrtpSuite::AesCm128Sha1_32: srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtp); break;
    case SrtpSuite::AesCm256Sha1_80: srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(&policy.rtp); break;
    case SrtpSuite::AesCm256Sha1_32: srtp_crypto_policy_set_aes_cm_256_hmac_sha1_32(&policy.rtp); break;
  }
  policy.rtcp = policy.rtp;
  // The policy only borrows this pointer: `master` is a by-value copy that lives past srtp_create,
  // which derives the session keys from it.
  policy.key = master.data();
  policy.ssrc.type = ssrc_specific;
  policy.ssrc.value = kSsrc;
  // Without this the library refuses a sequence number it has already protected, and the repeats
  // below would fail.
  policy.allow_repeat_tx = 1;
  srtp_t s = nullptr;
  EXPECT_EQ(srtp_create(&s, &policy), srtp_err_status_ok);
  return Session(s);
}

// An RTP packet of the source: `shape` 0 plain, 1 two CSRCs, 2 a header extension, 3 padding.
Bytes packet(std::uint16_t seq, std::uint32_t timestamp, int shape, std::size_t payload, std::mt19937& rng) {
  Bytes p(12);
  p[0] = 0x80;
  p[1] = 96;
  p[2] = static_cast<std::uint8_t>(seq >> 8), p[3] = static_cast<std::uint8_t>(seq);
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(timestamp >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<std::uint8_t>(kSsrc >> (24 - 8 * i));
  if (shape == 1) {
    p[0] |= 2;
    for (int i = 0; i < 8; ++i) p.push_back(static_cast<std::uint8_t>(rng()));
  } else if (shape == 2) {
    p[0] |= 0x10;
    // Length 2 counts the words after this 4-byte extension header, matching the 8 bytes pushed
    // next.
    for (std::uint8_t b : {0xBE, 0xDE, 0x00, 0x02}) p.push_back(b);
    for (int i = 0; i < 8; ++i) p.push_back(static_cast<std::uint8_t>(rng()));
  }
  for (std::size_t i = 0; i < payload; ++i) p.push_back(static_cast<std::uint8_t>(rng()));
  if (shape == 3) {
    p[0] |= 0x20;
    p.insert(p.end(), {0, 0, 3});
  }
  return p;
}

// A refused packet comes back empty, so besides the failed expectation it also differs from the
// reference.
Bytes ours(SrtpSender& sender, const Bytes& plain) {
  Bytes buffer(plain.size() + SrtpSender::kMaxTag);
  std::memcpy(buffer.data(), plain.data(), plain.size());
  auto length = sender.protect(buffer, plain.size());
  EXPECT_TRUE(length) << (length ? "" : length.error());
  buffer.resize(length.value_or(0));
  return buffer;
}

// srtp_protect writes in place and turns `length` from the plain into the protected size, so the
// buffer needs the trailer's room up front.
Bytes theirs(srtp_t session, const Bytes& plain) {
  Bytes buffer(plain.size() + SRTP_MAX_TRAILER_LEN);
  std::memcpy(buffer.data(), plain.data(), plain.size());
  int length = static_cast<int>(plain.size());
  EXPECT_EQ(srtp_protect(session, buffer.data(), &length), srtp_err_status_ok);
  buffer.resize(static_cast<std::size_t>(length));
  return buffer;
}

Bytes master_for(SrtpSuite suite, std::mt19937& rng) {
  Bytes m(srtp_master_length(suite));
  for (auto& b : m) b = static_cast<std::uint8_t>(rng());
  return m;
}

// One run of the comparison: sequence numbers count up from `first_seq` and wrap at 65536. With
// `first_seq` 65000 the wrap comes at packet 536.
struct Stream {
  const char* name;
  SrtpSuite suite;
  std::uint16_t first_seq;
  int packets;
  // Every this many packets, the packet `back` sequence numbers earlier is sent again.
  int repeat_every;
  int back;
};

// Every packet the libsrtp2 a viewer's browser decrypts with would have made, byte for byte:
// over the wrap of the sequence number (the roll-over counter's step), with retransmissions
// from before the wrap sent after it, for every suite and every header shape.
TEST(SrtpSender, MakesLibsrtpsPacketsByteForByte) {
  // The last run passes the wrap twice, at packets 64536 and 130072, so its roll-over counter
  // reaches 2.
  const Stream runs[] = {
      {"128/80 from zero", SrtpSuite::AesCm128Sha1_80, 0, 3000, 97, 5},
      {"128/80 across the wrap", SrtpSuite::AesCm128Sha1_80, 65000, 2000, 7, 20},
      {"128/32 across the wrap", SrtpSuite::AesCm128Sha1_32, 64000, 3000, 11, 60},
      {"256/80 starting above the median", SrtpSuite::AesCm256Sha1_80, 40000, 2000, 13, 3},
      {"256/32 across the wrap", SrtpSuite::AesCm256Sha1_32, 65530, 1000, 5, 9},
      {"128/80 twice round", SrtpSuite::AesCm128Sha1_80, 1000, 140000, 1009, 40},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    std::mt19937 rng(run.first_seq + run.packets);
    const Bytes master = master_for(run.suite, rng);
    auto sender = SrtpSender::create(run.suite, master, kSsrc);
    ASSERT_TRUE(sender) << sender.error();
    Session reference = reference_sender(run.suite, master);
    std::vector<Bytes> sent;
    int mismatches = 0;
    // Stops after three mismatches, since one slip in the packet index could otherwise fail every
    // later packet of the run.
    for (int i = 0; i < run.packets && mismatches < 3; ++i) {
      const auto seq = static_cast<std::uint16_t>(run.first_seq + i);
      Bytes plain =
          packet(seq, static_cast<std::uint32_t>(i / 10) * 3000, i % 4, 40 + static_cast<std::size_t>(i % 1150), rng);
      // Keeps the last `back` + 1 packets, so that the front is the one sent `back` packets ago.
      if (sent.size() > static_cast<std::size_t>(run.back)) sent.erase(sent.begin());
      sent.push_back(plain);
      if (ours(*sender, plain) != theirs(reference.get(), plain)) ++mismatches, ADD_FAILURE() << "packet " << i;
      // Runs after the new packet, so the repeat lies behind the highest index. In the second run
      // packet 539 has sequence number 3 and the repeat is packet 519 with 65519, which must still
      // be protected under roll-over counter 0.
      if (i % run.repeat_every == 0 && sent.size() > static_cast<std::size_t>(run.back)) {
        const Bytes& again = sent.front();
        if (ours(*sender, again) != theirs(reference.get(), again)) ++mismatches, ADD_FAILURE() << "repeat at " << i;
      }
    }
  }
}

TEST(SrtpSender, GrowsEachPacketByItsSuitesTag) {
  std::mt19937 rng(7);
  for (auto [suite, tag] : {std::pair{SrtpSuite::AesCm128Sha1_80, 10},
                            {SrtpSuite::AesCm128Sha1_32, 4},
                            {SrtpSuite::AesCm256Sha1_80, 10},
                            {SrtpSuite::AesCm256Sha1_32, 4}}) {
    auto sender = SrtpSender::create(suite, master_for(suite, rng), kSsrc);
    ASSERT_TRUE(sender);
    const Bytes plain = packet(1, 0, 0, 1188, rng);
    const Bytes out = ours(*sender, plain);
    EXPECT_EQ(out.size(), plain.size() + static_cast<std::size_t>(tag));
    EXPECT_EQ(srtp_tag_length(suite), static_cast<std::size_t>(tag));
    // The header stays readable, the payload does not.
    EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 12, out.begin()));
    EXPECT_FALSE(std::equal(plain.begin() + 12, plain.end(), out.begin() + 12));
  }
}

TEST(SrtpSender, RefusesWhatItCannotProtect) {
  std::mt19937 rng(11);
  const SrtpSuite suite = SrtpSuite::AesCm128Sha1_80;
  // AES-128 takes a 16-byte key and a 14-byte salt, 30 bytes in all; AES-256 takes 32 and 14, so
  // 30 is too short for it.
  EXPECT_FALSE(SrtpSender::create(suite, Bytes(29), kSsrc));
  EXPECT_FALSE(SrtpSender::create(SrtpSuite::AesCm256Sha1_80, Bytes(30), kSsrc));
  auto sender = SrtpSender::create(suite, master_for(suite, rng), kSsrc);
  ASSERT_TRUE(sender);
  Bytes other = packet(5, 0, 0, 100, rng);
  other[11] ^= 1;
  Bytes long_extension = packet(5, 0, 2, 0, rng);
  long_extension[15] = 200;
  struct Case {
    const char* name;
    Bytes plain;
    // Bytes the buffer has beyond the packet; the 80-bit tag needs 10, so 9 is one short.
    std::size_t room;
  } cases[] = {
      {"another source", other, 10},
      {"no room for the tag", packet(5, 0, 0, 100, rng), 9},
      {"shorter than the fixed header", Bytes{0x80, 96, 0, 5, 0, 0, 0, 0, 0x5E, 0xED, 0xF0}, 10},
      {"CSRCs past the end",
       [&] {
         Bytes b = packet(5, 0, 0, 4, rng);
         // 15 CSRCs would take 60 bytes, but only 4 follow the fixed header.
         b[0] |= 0x0F;
         return b;
       }(),
       10},
      {"extension past the end", long_extension, 10},
      {"not version 2",
       [&] {
         Bytes b = packet(5, 0, 0, 100, rng);
         b[0] = 0x40;
         return b;
       }(),
       10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buffer = c.plain;
    buffer.resize(c.plain.size() + c.room);
    EXPECT_FALSE(sender->protect(buffer, c.plain.size()));
  }
}

TEST(SrtpSender, KnowsTheSuitesTheStackNames) {
  EXPECT_EQ(srtp_suite_of("aes-128-icm", "hmac-sha1-80"), SrtpSuite::AesCm128Sha1_80);
  EXPECT_EQ(srtp_suite_of("aes-256-icm", "hmac-sha1-32"), SrtpSuite::AesCm256Sha1_32);
  // DirectSend turns to libsrtp2 for a suite that gets nothing here, as AES-GCM does.
  EXPECT_EQ(srtp_suite_of("aes-128-gcm", "null"), std::nullopt);
  // The length follows from the cipher alone; the shorter tag changes nothing.
  EXPECT_EQ(srtp_master_length(SrtpSuite::AesCm128Sha1_32), 30u);
  EXPECT_EQ(srtp_master_length(SrtpSuite::AesCm256Sha1_80), 46u);
}

}  // namespace
}  // namespace varo::platform::webrtc
