#include "core/secure.hpp"

#include <sys/random.h>

#include <cerrno>

namespace varo::secure {

std::vector<std::uint8_t> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::getrandom(out.data() + got, count - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  return out;
}

std::string random_text(std::size_t length, std::string_view alphabet) {
  std::string out;
  out.reserve(length);
  // Rejection keeps every character equally likely whatever the alphabet's size.
  const unsigned limit = 256 - 256 % static_cast<unsigned>(alphabet.size());
  while (out.size() < length) {
    for (std::uint8_t b : random_bytes(length - out.size())) {
      if (b < limit && out.size() < length) out.push_back(alphabet[b % alphabet.size()]);
    }
  }
  return out;
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace varo::secure
