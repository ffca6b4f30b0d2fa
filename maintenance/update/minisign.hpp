#pragma once
// minisign public keys and signatures (Ed25519, legacy and pre-hashed) and their verification on
// libsodium. The parsers read outside input (a downloaded manifest, a file on disk) and never trust
// a length they have not checked.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace varo::update_cache::minisign {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": over the BLAKE2b-512 digest; "Ed": over the bytes themselves
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<unsigned char, 64> global_signature{};
};

// The text of a public-key file: an optional "untrusted comment:" line, then the base64 key line.
// Errors are short English descriptions.
Result<PublicKey> parse_public_key(std::string_view text);
// The text of a signature file: untrusted comment, signature line, trusted comment, global signature.
Result<Signature> parse_signature(std::string_view text);

using Digest = std::array<unsigned char, 64>;

// BLAKE2b-512 over bytes fed in pieces: what a pre-hashed signature signs.
class Hasher {
 public:
  Hasher();
  void update(std::string_view bytes);
  Digest finish();

 private:
  alignas(64) unsigned char state_[384];
};

// What a check found, in the order it looks: the key identifiers, the signature over the bytes (or
// their digest), the global signature over the signature and its trusted comment.
enum class Verdict {
  Good,
  OtherKey,        // signed with a key whose identifier is not this key's
  BytesDiffer,     // the bytes or the signature were changed (or a key posing under this identifier)
  CommentChanged,  // the signature holds, its trusted comment was changed
};

// `digest`, when given, is the BLAKE2b-512 of `bytes` computed while they were read, so they are
// not walked a second time.
Verdict verify(const PublicKey& key, const Signature& sig, std::string_view bytes, const Digest* digest = nullptr);

// A key identifier as minisign prints it: 16 upper-case hex digits of the little-endian number.
std::string key_id_text(const std::array<unsigned char, 8>& id);

}  // namespace varo::update_cache::minisign
