#include "platform/webrtc/srtp_sender.hpp"

// The one-shot SHA-1 functions keep their state in a plain struct, so a packet's digest starts from
// a copy by value of the keyed state; the EVP interfaces that replace them copy a state through the
// provider, with an allocation and a free every time.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <utility>

#include "platform/webrtc/rtp_bytes.hpp"

namespace varo::platform::webrtc {

namespace {

constexpr std::size_t kSaltLength = 14;
constexpr std::size_t kAuthKeyLength = 20;
constexpr std::size_t kFixedHeader = 12;
constexpr std::uint32_t kSeqMedian = 1u << 15;

// Key derivation labels for the RTP session keys (the RTCP ones are the stack's business).
constexpr std::uint8_t kLabelCipher = 0x00;
constexpr std::uint8_t kLabelAuth = 0x01;
constexpr std::uint8_t kLabelSalt = 0x02;

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;
constexpr std::size_t kShaBlock = 64;

// Wiped on every way out, for key material held on the stack.
template <std::size_t N>
struct Secret {
  std::array<std::uint8_t, N> bytes{};
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

bool long_key(SrtpSuite s) { return s == SrtpSuite::AesCm256Sha1_80 || s == SrtpSuite::AesCm256Sha1_32; }
std::size_t key_length(SrtpSuite s) { return long_key(s) ? 32 : 16; }
const EVP_CIPHER* counter_mode(SrtpSuite s) { return long_key(s) ? EVP_aes_256_ctr() : EVP_aes_128_ctr(); }

// The key stream of the master key for one label (the AES-CM key derivation with a key
// derivation rate of zero, which DTLS-SRTP uses): its first `out.size()` bytes.
bool derive(SrtpSuite suite, std::span<const std::uint8_t> master_key, std::span<const std::uint8_t> master_salt,
            std::uint8_t label, std::span<std::uint8_t> out) {
  std::array<std::uint8_t, 16> iv{};
  std::memcpy(iv.data(), master_salt.data(), kSaltLength);
  iv[7] ^= label;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), counter_mode(suite), master_key.data(), iv.data(), nullptr) != 1)
    return false;
  std::memset(out.data(), 0, out.size());
  int written = 0;
  return EVP_EncryptUpdate(ctx.get(), out.data(), &written, out.data(), static_cast<int>(out.size())) == 1 &&
         static_cast<std::size_t>(written) == out.size();
}

}  // namespace

std::optional<SrtpSuite> srtp_suite_of(std::string_view cipher, std::string_view auth) {
  if (cipher == "aes-128-icm" && auth == "hmac-sha1-80") return SrtpSuite::AesCm128Sha1_80;
  if (cipher == "aes-128-icm" && auth == "hmac-sha1-32") return SrtpSuite::AesCm128Sha1_32;
  if (cipher == "aes-256-icm" && auth == "hmac-sha1-80") return SrtpSuite::AesCm256Sha1_80;
  if (cipher == "aes-256-icm" && auth == "hmac-sha1-32") return SrtpSuite::AesCm256Sha1_32;
  return std::nullopt;
}

std::size_t srtp_master_length(SrtpSuite suite) { return key_length(suite) + kSaltLength; }

std::size_t srtp_tag_length(SrtpSuite suite) {
  return suite == SrtpSuite::AesCm128Sha1_32 || suite == SrtpSuite::AesCm256Sha1_32 ? 4 : 10;
}

struct SrtpSender::Contexts {
  CipherCtx cipher;
  // HMAC-SHA1 with the session's key: the hash states after the inner and the outer padded key,
  // where every packet's digest starts.
  SHA_CTX inner{}, outer{};
  std::array<std::uint8_t, kSaltLength> salt{};
  ~Contexts() {
    OPENSSL_cleanse(salt.data(), salt.size());
    OPENSSL_cleanse(&inner, sizeof inner);
    OPENSSL_cleanse(&outer, sizeof outer);
  }
  bool key_mac(std::span<const std::uint8_t> key) {
    Secret<kShaBlock> in, out;
    for (std::size_t i = 0; i < kShaBlock; ++i) {
      const std::uint8_t k = i < key.size() ? key[i] : 0;
      in.bytes[i] = k ^ 0x36;
      out.bytes[i] = k ^ 0x5c;
    }
    return SHA1_Init(&inner) == 1 && SHA1_Update(&inner, in.bytes.data(), kShaBlock) == 1 && SHA1_Init(&outer) == 1 &&
           SHA1_Update(&outer, out.bytes.data(), kShaBlock) == 1;
  }
};

Result<SrtpSender> SrtpSender::create(SrtpSuite suite, std::span<const std::uint8_t> master, std::uint32_t ssrc) {
  const std::size_t klen = key_length(suite);
  if (master.size() != klen + kSaltLength) return fail("SRTP 主密钥长度不符");
  const auto master_key = master.first(klen);
  const auto master_salt = master.subspan(klen, kSaltLength);
  Secret<32> cipher_key;
  Secret<kAuthKeyLength> auth_key;
  auto contexts = std::make_unique<Contexts>();
  if (!derive(suite, master_key, master_salt, kLabelCipher, std::span(cipher_key.bytes).first(klen)) ||
      !derive(suite, master_key, master_salt, kLabelAuth, auth_key.bytes) ||
      !derive(suite, master_key, master_salt, kLabelSalt, contexts->salt))
    return fail("SRTP 会话密钥无法导出");

  contexts->cipher.reset(EVP_CIPHER_CTX_new());
  if (!contexts->cipher ||
      EVP_EncryptInit_ex2(contexts->cipher.get(), counter_mode(suite), cipher_key.bytes.data(), nullptr, nullptr) != 1)
    return fail("SRTP 加密上下文无法建立");

  if (!contexts->key_mac(auth_key.bytes)) return fail("SRTP 认证上下文无法建立");
  return SrtpSender(suite, ssrc, std::move(contexts));
}

SrtpSender::SrtpSender(SrtpSuite suite, std::uint32_t ssrc, std::unique_ptr<Contexts> contexts)
    : suite_(suite), ssrc_(ssrc), contexts_(std::move(contexts)) {}
SrtpSender::SrtpSender(SrtpSender&&) noexcept = default;
SrtpSender& SrtpSender::operator=(SrtpSender&&) noexcept = default;
SrtpSender::~SrtpSender() = default;

// The index a sequence number stands for, guessed from the highest one used as a sender must
// (the roll-over counter one up or down where the number wrapped), the way libsrtp2 guesses it:
// a receiver counts the same way, so both agree on every packet.
std::uint64_t SrtpSender::index_of(std::uint16_t seq) {
  std::uint64_t index = seq;
  if (highest_ && *highest_ > kSeqMedian) {
    const auto roc = static_cast<std::uint32_t>(*highest_ >> 16);
    // Signed: a number a little behind the highest is an older packet of the same round.
    const int last = static_cast<std::uint16_t>(*highest_);
    const int median = static_cast<int>(kSeqMedian);
    std::uint32_t guess = roc;
    if (last < median) {
      if (seq - last > median) guess = roc - 1;
    } else if (last - median > seq) {
      guess = roc + 1;
    }
    index = (std::uint64_t{guess} << 16) | seq;
  }
  if (!highest_ || index > *highest_) highest_ = index;
  return index;
}

Result<std::size_t> SrtpSender::protect(std::span<std::uint8_t> buffer, std::size_t length) {
  const std::size_t tag = srtp_tag_length(suite_);
  if (length > buffer.size() || buffer.size() - length < tag) return fail("SRTP 包缓冲区不足");
  std::uint8_t* p = buffer.data();
  if (length < kFixedHeader || (p[0] >> 6) != 2) return fail("不是 RTP 包");
  const std::span<const std::uint8_t> packet(p, length);
  const auto header_length = rtp_header_length(packet);
  if (!header_length) return fail("RTP 包头不完整");
  const std::size_t header = *header_length;
  const std::uint32_t ssrc = *rtp_ssrc(packet);
  if (ssrc != ssrc_) return fail("RTP 包不属于本 SRTP 会话的源");

  const std::uint64_t index = index_of(static_cast<std::uint16_t>((p[2] << 8) | p[3]));
  std::array<std::uint8_t, 16> iv{};
  std::memcpy(iv.data(), contexts_->salt.data(), kSaltLength);
  for (int i = 0; i < 4; ++i) iv[4 + i] ^= static_cast<std::uint8_t>(ssrc >> (24 - 8 * i));
  for (int i = 0; i < 6; ++i) iv[8 + i] ^= static_cast<std::uint8_t>(index >> (40 - 8 * i));
  EVP_CIPHER_CTX* cipher = contexts_->cipher.get();
  int written = 0;
  const int payload = static_cast<int>(length - header);
  if (EVP_EncryptInit_ex2(cipher, nullptr, nullptr, iv.data(), nullptr) != 1 ||
      EVP_EncryptUpdate(cipher, p + header, &written, p + header, payload) != 1 || written != payload)
    return fail("SRTP 加密失败");

  std::uint8_t roc[4];
  put_be32(roc, static_cast<std::uint32_t>(index >> 16));
  Secret<SHA_DIGEST_LENGTH> inner_digest;
  std::array<std::uint8_t, SHA_DIGEST_LENGTH> digest{};
  SHA_CTX hash = contexts_->inner;
  const bool hashed = SHA1_Update(&hash, p, length) == 1 && SHA1_Update(&hash, roc, sizeof roc) == 1 &&
                      SHA1_Final(inner_digest.bytes.data(), &hash) == 1;
  hash = contexts_->outer;
  const bool signed_ = hashed && SHA1_Update(&hash, inner_digest.bytes.data(), SHA_DIGEST_LENGTH) == 1 &&
                       SHA1_Final(digest.data(), &hash) == 1;
  OPENSSL_cleanse(&hash, sizeof hash);
  if (!signed_ || digest.size() < tag) return fail("SRTP 认证失败");
  std::memcpy(p + length, digest.data(), tag);
  return length + tag;
}

}  // namespace varo::platform::webrtc
