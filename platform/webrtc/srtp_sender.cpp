#include "platform/webrtc/srtp_sender.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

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
struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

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
  MacCtx mac;
  std::array<std::uint8_t, kSaltLength> salt{};
  ~Contexts() { OPENSSL_cleanse(salt.data(), salt.size()); }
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

  std::unique_ptr<EVP_MAC, MacFree> hmac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (hmac) contexts->mac.reset(EVP_MAC_CTX_new(hmac.get()));
  char digest[] = "SHA1";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  if (!contexts->mac || EVP_MAC_init(contexts->mac.get(), auth_key.bytes.data(), auth_key.bytes.size(), params) != 1)
    return fail("SRTP 认证上下文无法建立");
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
  EVP_MAC_CTX* mac = contexts_->mac.get();
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  std::size_t digest_length = 0;
  // A null key starts the next message under the key already set.
  if (EVP_MAC_init(mac, nullptr, 0, nullptr) != 1 || EVP_MAC_update(mac, p, length) != 1 ||
      EVP_MAC_update(mac, roc, sizeof roc) != 1 || EVP_MAC_final(mac, digest.data(), &digest_length, digest.size()) != 1 ||
      digest_length < tag)
    return fail("SRTP 认证失败");
  std::memcpy(p + length, digest.data(), tag);
  return length + tag;
}

}  // namespace varo::platform::webrtc
