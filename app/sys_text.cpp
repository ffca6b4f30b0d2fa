/*
 * Trims, counts, cuts and checks UTF-8 text by walking it one scalar value at a time through
 * decode. A byte that decode rejects is taken as a unit of length one, so broken input neither
 * stops a walk nor sends it past the end. Lower-casing goes through GLib instead and relies on
 * valid input.
 */
#include "app/sys_text.hpp"

#include <glib.h>

#include <memory>
#include <optional>

namespace varo::app::text {

namespace {

struct GFreeDeleter {
  void operator()(gchar* p) const { g_free(p); }
};
using GStr = std::unique_ptr<gchar, GFreeDeleter>;

// One scalar value at p; none for an invalid, overlong, surrogate or truncated sequence.
struct Decoded {
  char32_t cp;
  std::size_t len;
};
// Needs i < s.size(), since the lead byte is read unchecked.
std::optional<Decoded> decode(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return Decoded{b0, 1};
  std::size_t len;
  char32_t cp, min;
  // The lead byte gives the length, the top bits and the smallest value that needs this length. E4
  // BD A0 starts with 4, then becomes 0x13D and finally 0x4F60.
  if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
  else return std::nullopt;
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The minimum rejects overlong forms: C0 80 decodes to 0, below 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Decoded{cp, len};
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string lower(std::string_view utf8) {
  GStr s(g_utf8_strdown(utf8.data(), static_cast<gssize>(utf8.size())));
  return std::string(s.get());
}

std::string trim(std::string_view utf8) {
  // first == size() means that nothing to keep has been seen. For "  a b " first becomes 2 and
  // last_end 5, giving "a b"; all-blank text leaves last_end at 0 and returns empty.
  std::size_t first = utf8.size(), last_end = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    auto d = decode(utf8, i);
    const std::size_t len = d ? d->len : 1;
    if (!d || !is_white_space(d->cp)) {
      if (first == utf8.size()) first = i;
      last_end = i + len;
    }
    i += len;
  }
  if (first >= last_end) return {};
  return std::string(utf8.substr(first, last_end - first));
}

std::size_t char_count(std::string_view utf8) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < utf8.size(); ++n) {
    auto d = decode(utf8, i);
    i += d ? d->len : 1;
  }
  return n;
}

std::string first_chars(std::string_view utf8, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < utf8.size(); ++k) {
    auto d = decode(utf8, i);
    i += d ? d->len : 1;
  }
  return std::string(utf8.substr(0, i));
}

bool has_control_char(std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size();) {
    auto d = decode(utf8, i);
    // Malformed bytes are skipped, not reported as control characters.
    if (!d) {
      ++i;
      continue;
    }
    if (d->cp <= 0x1F || (d->cp >= 0x7F && d->cp <= 0x9F)) return true;
    i += d->len;
  }
  return false;
}

}  // namespace varo::app::text
