/*
 * Parses minisign key and signature text into fixed-size arrays and checks signatures with
 * libsodium. Both parsers split the text into lines, decode base64 and demand an exact byte count
 * before a memcpy, so the copies stay in bounds. The verifier takes the parsed structs with the
 * message, or with a 64-byte digest that the hasher yields when it is fed in pieces and then
 * finished. It stops at the first mismatch and reports which part failed.
 */
#include "maintenance/update/minisign.hpp"

#include <cstring>
#include <mutex>
#include <vector>

#include <sodium.h>

#include "core/text.hpp"

namespace varo::update_cache::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// The views point into the caller's text, which must outlive them. Trailing empty lines are
// dropped but inner ones kept: "a\r\n\n\n" gives one line, "a\n\nb" gives three.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto lf = text.find('\n');
    auto line = text.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

Result<std::string> decode_line(std::string_view line, std::size_t size, const char* what) {
  auto bytes = text::base64_decode(line);
  if (!bytes) return fail(std::string("invalid base64 in the ") + what);
  if (bytes->size() != size) return fail(std::string("wrong length of the ") + what);
  return std::move(*bytes);
}

void init_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Below zero only when no random source exists, which verification does not need.
    if (sodium_init() < 0) return;
  });
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view text) {
  auto lines = lines_of(text);
  if (!lines.empty() && lines.front().starts_with(kUntrusted)) lines.erase(lines.begin());
  if (lines.size() != 1) return fail("a public key is one base64 line after its comment");
  // 42 bytes are 2 of algorithm, 8 of key identifier and 32 of key, hence the offsets 2 and 10
  // below.
  auto raw = VARO_TRY(decode_line(lines[0], 42, "public key"));
  if (raw.compare(0, 2, "Ed") != 0) return fail("unsupported public key algorithm");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw.data() + 2, 8);
  std::memcpy(key.key.data(), raw.data() + 10, 32);
  return key;
}

Result<Signature> parse_signature(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() != 4) return fail("a signature has four lines");
  if (!lines[0].starts_with(kUntrusted)) return fail("missing untrusted comment");
  // 74 bytes are 2 of algorithm, 8 of key identifier and 64 of signature.
  auto raw = VARO_TRY(decode_line(lines[1], 74, "signature"));
  Signature sig;
  if (raw.compare(0, 2, "ED") == 0) {
    sig.prehashed = true;
  } else if (raw.compare(0, 2, "Ed") != 0) {
    return fail("unsupported signature algorithm");
  }
  std::memcpy(sig.key_id.data(), raw.data() + 2, 8);
  std::memcpy(sig.signature.data(), raw.data() + 10, 64);
  if (!lines[2].starts_with(kTrusted)) return fail("missing trusted comment");
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = VARO_TRY(decode_line(lines[3], 64, "global signature"));
  std::memcpy(sig.global_signature.data(), global.data(), 64);
  return sig;
}

// The header holds libsodium's state as a raw buffer of 384 bytes aligned to 64; the build stops
// here if the real state would not fit.
static_assert(sizeof(crypto_generichash_state) <= 384 && alignof(crypto_generichash_state) <= 64);
static_assert(crypto_generichash_BYTES_MAX == 64);

Hasher::Hasher() {
  init_sodium();
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_), nullptr, 0,
                          crypto_generichash_BYTES_MAX);
}

void Hasher::update(std::string_view bytes) {
  crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_),
                            reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

Digest Hasher::finish() {
  Digest d{};
  crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_), d.data(), d.size());
  return d;
}

Verdict verify(const PublicKey& key, const Signature& sig, std::string_view bytes, const Digest* digest) {
  init_sodium();
  // The identifier is plain data that proves nothing by itself, so a match only leads on to the
  // signature check.
  if (key.key_id != sig.key_id) return Verdict::OtherKey;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  int ok = -1;
  if (sig.prehashed) {
    // Declared outside the inner block because digest may point at it until the check below.
    Digest computed{};
    if (!digest) {
      crypto_generichash(computed.data(), computed.size(), data, bytes.size(), nullptr, 0);
      digest = &computed;
    }
    ok = crypto_sign_verify_detached(sig.signature.data(), digest->data(), digest->size(), key.key.data());
  } else {
    ok = crypto_sign_verify_detached(sig.signature.data(), data, bytes.size(), key.key.data());
  }
  if (ok != 0) return Verdict::BytesDiffer;
  // The global signature covers the 64 signature bytes followed directly by the comment text,
  // without its prefix.
  std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0)
    return Verdict::CommentChanged;
  return Verdict::Good;
}

// Walks the bytes from last to first: 01 02 03 04 05 06 07 08 prints as 0807060504030201.
std::string key_id_text(const std::array<unsigned char, 8>& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out += kHex[*it >> 4];
    out += kHex[*it & 0xf];
  }
  return out;
}

}  // namespace varo::update_cache::minisign
