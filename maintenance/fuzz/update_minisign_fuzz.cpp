// libFuzzer entry: any bytes as a minisign public key, a signature, an update manifest, a pending
// record and a pair of versions (the first byte picks which). What a reader accepts must hold up:
// a manifest's version may name a file and a newer offer's package is https, a record's version likewise, a
// trusted comment is one line, and the version order is antisymmetric.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "maintenance/update/minisign.hpp"
#include "maintenance/update/update_cache.hpp"

namespace uc = varo::update_cache;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto key = uc::minisign::parse_public_key(text);
      auto sig = uc::minisign::parse_signature(text);
      if (sig && sig->trusted_comment.find('\n') != std::string::npos) std::abort();
      if (key && sig) (void)uc::minisign::verify(*key, *sig, text);
      break;
    }
    case 1: {
      auto m = uc::parse_manifest(text, "0.3.43");
      if (m && *m && !uc::is_safe_version((*m)->version)) std::abort();
      // An offer not newer than the running program carries no package; a newer one only https.
      if (m && *m && (*m)->newer != (*m)->url.starts_with("https://")) std::abort();
      break;
    }
    case 2: {
      uc::Settings s;
      s.pubkey = std::string(text.substr(0, text.size() / 2));
      (void)uc::verify_package(s, "bytes", text.substr(text.size() / 2), "0.3.44");
      break;
    }
    default: {
      auto cut = text.find('\n');
      if (cut == std::string_view::npos) break;
      const auto a = text.substr(0, cut), b = text.substr(cut + 1);
      if (uc::compare_versions(a, b) != (0 <=> uc::compare_versions(b, a))) std::abort();
      break;
    }
  }
  return 0;
}
