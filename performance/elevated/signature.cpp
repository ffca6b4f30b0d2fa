#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/io.hpp"
#include "performance/elevated/helper.hpp"

#ifndef VARO_RELEASE_SIGN_KEY
#define VARO_RELEASE_SIGN_KEY ""
#endif

namespace varo::performance::elevation::helper {

namespace fs = std::filesystem;

namespace {

using PublicKey = std::array<unsigned char, crypto_sign_PUBLICKEYBYTES>;

bool key_from_hex(std::string_view hex, PublicKey& key) {
  std::size_t len = 0;
  return hex.size() == key.size() * 2 &&
         sodium_hex2bin(key.data(), key.size(), hex.data(), hex.size(), nullptr, &len, nullptr) == 0 &&
         len == key.size();
}

// The release key is compiled in (an unsigned development build has none and so trusts nothing);
// test builds may add one from the environment.
std::vector<PublicKey> trusted_keys() {
  std::vector<PublicKey> keys;
  PublicKey k{};
  if (key_from_hex(VARO_RELEASE_SIGN_KEY, k)) keys.push_back(k);
#ifdef VARO_TEST_BUILD
  if (const char* env = std::getenv("VARO_TEST_SIGN_PUBKEY"); env && key_from_hex(env, k)) keys.push_back(k);
#endif
  return keys;
}

}  // namespace

Result<bool> verify_authenticode(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (::sodium_init() < 0) return fail("加载 libsodium 失败：初始化未成功");
  const auto keys = trusted_keys();
  if (keys.empty()) return false;
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  {
    io::UniqueFd fd = io::open_regular((file.string() + ".sig").c_str(), {.no_links = true});
    if (fd.get() < 0) return false;
    char extra = 0;
    if (io::read_up_to(fd.get(), sig.data(), sig.size()) != static_cast<long>(sig.size()) ||
        io::read_up_to(fd.get(), &extra, 1) != 0)
      return false;
  }
  // The file is hashed as it streams (Ed25519ph), so a large program needs no copy in memory.
  io::UniqueFd fd = io::open_regular(file.c_str());
  if (fd.get() < 0) return false;
  crypto_sign_state state;
  crypto_sign_init(&state);
  std::vector<unsigned char> buf(1 << 16);
  for (;;) {
    const long n = io::read_up_to(fd.get(), buf.data(), buf.size());
    if (n < 0) return false;
    if (n == 0) break;
    crypto_sign_update(&state, buf.data(), static_cast<unsigned long long>(n));
    if (static_cast<std::size_t>(n) < buf.size()) break;
  }
  for (const auto& key : keys) {
    crypto_sign_state copy = state;
    if (crypto_sign_final_verify(&copy, sig.data(), key.data()) == 0) return true;
  }
  return false;
}

}  // namespace varo::performance::elevation::helper
