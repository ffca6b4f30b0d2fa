#include "news/unicode_text.hpp"

#include <unicode/uchar.h>

#include "core/text.hpp"

namespace varo::news::unicode {

std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto step = text::decode_utf8(s, i);
    out.push_back(step.valid ? step.cp : U'\uFFFD');
    i += step.len;
  }
  return out;
}

std::string encode(std::u32string_view t) {
  std::string out;
  out.reserve(t.size());
  for (char32_t c : t) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string lower(std::string_view utf8) {
  auto t = decode(utf8);
  for (auto& c : t) c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
  return encode(t);
}

bool is_letter_or_digit(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  auto u = static_cast<UChar32>(c);
  return u_isUAlphabetic(u) || u_getNumericValue(u) != U_NO_NUMERIC_VALUE;
}

bool has_letter_or_digit(std::string_view utf8) {
  for (char32_t c : decode(utf8))
    if (is_letter_or_digit(c)) return true;
  return false;
}

}  // namespace varo::news::unicode
