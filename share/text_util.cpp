#include "share/text_util.hpp"

#include <cstdint>

namespace varo::share::text {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
// `consumed` is the length of the maximal invalid prefix (at least 1) when the result is 0.
std::size_t sequence_at(std::string_view s, std::size_t i, char32_t& cp, std::size_t& consumed) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  consumed = 1;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char cc = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (cc < l || cc > h) return 0;
    cp = (cp << 6) | (cc & 0x3F);
    consumed = k + 1;
  }
  return len;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  char32_t cp;
  std::size_t consumed;
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto n = sequence_at(text, begin, cp, consumed);
    if (n == 0 || !is_space(cp)) break;
    begin += n;
  }
  // Scan forward and remember where the last non-space character ended.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    auto n = sequence_at(text, i, cp, consumed);
    if (n == 0) {
      i += consumed;
      end = i;
      continue;
    }
    i += n;
    if (!is_space(cp)) end = i;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_ws(std::string_view text) {
  std::vector<std::string_view> out;
  char32_t cp;
  std::size_t consumed;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    auto n = sequence_at(text, i, cp, consumed);
    std::size_t step = n == 0 ? consumed : n;
    bool space = n != 0 && is_space(cp);
    if (space && start != std::string_view::npos) {
      out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += step;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

std::string_view first_chars(std::string_view text, std::size_t count) {
  char32_t cp;
  std::size_t consumed;
  std::size_t i = 0;
  for (std::size_t k = 0; k < count && i < text.size(); ++k) {
    auto n = sequence_at(text, i, cp, consumed);
    i += n == 0 ? consumed : n;
  }
  return text.substr(0, i);
}

}  // namespace varo::share::text
