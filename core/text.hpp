#pragma once
// Text helpers shared by the whole program and the capture helper: one UTF-8 decoder and what is
// built on it (checks, lossy repair, counting, Unicode white space), charset conversion, ASCII
// case. Free of every library but the C library, so the helper program can link it too.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace varo::text {

// One step of UTF-8 decoding at a position: a scalar value and its length, or an invalid
// sequence whose `len` is its maximal invalid prefix (at least one byte). Overlong forms,
// surrogates and values above U+10FFFF are invalid.
struct Utf8Step {
  char32_t cp = 0;
  std::size_t len = 1;
  bool valid = false;
};
// `i` must be below `s.size()`.
Utf8Step decode_utf8(std::string_view s, std::size_t i);

bool is_valid_utf8(std::string_view bytes);
// Every invalid byte becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Converts from a named charset ("GBK", "UTF-16LE", "ISO-8859-1", …) to UTF-8; none on
// malformed input.
std::optional<std::string> to_utf8(std::string_view bytes, const char* charset);

// Output of a console tool as text: valid UTF-8 as is; else by a leading byte-order mark
// (UTF-8, UTF-16LE, UTF-16BE); else GBK; when that decoding fails, lossy UTF-8. Never fails.
std::string decode_console_output(std::string_view bytes);

// The walks below count an invalid sequence as one character.
// Unicode scalar values.
std::size_t char_count(std::string_view utf8);
// The first `count` characters.
std::string_view first_chars(std::string_view utf8, std::size_t count);
// U+0000..U+001F and U+007F..U+009F.
bool has_control_char(std::string_view utf8);
// UTF-16 code units the text takes (an invalid byte counts one).
std::size_t utf16_length(std::string_view utf8);

// The Unicode White_Space property (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);

// Removes ASCII white space (space, \t, \n, \v, \f, \r) at both ends: protocol and file syntax.
std::string trim_ascii(std::string_view s);
// Removes Unicode White_Space characters at both ends: text a person typed or a program printed.
std::string_view trim_unicode(std::string_view utf8);
// Splits at runs of Unicode white space; no empty tokens.
std::vector<std::string_view> split_unicode_ws(std::string_view utf8);

// An error and its chain of causes as one text: each message trimmed, empty and repeated ones left
// out, joined by "："; "未知错误" when nothing remains.
std::string error_chain_text(const std::vector<std::string>& messages);

// Standard base64 (RFC 4648 alphabet). Decoding takes the text padded or unpadded and refuses
// anything else: characters outside the alphabet, padding in the middle, a length no encoder
// produces.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

// A system error number as the user reads it: Chinese text for the common ones, "系统错误（错误码
// N）" for the rest. Never the C library's English.
std::string errno_text(int err);
// The same for an error code of the system (or generic) category; other categories keep their
// own message.
std::string error_code_text(const std::error_code& ec);

std::string ascii_lower(std::string_view s);

bool iequals_ascii(std::string_view a, std::string_view b);

}  // namespace varo::text

namespace varo {
using text::decode_console_output;
}

namespace varo::text {

// Full Unicode case mappings (root locale, one character may become several: "ß" → "SS").
// Undecodable bytes become U+FFFD first. These live in varo_core (ICU), not in varo_base.
std::string unicode_upper(std::string_view utf8);
std::string unicode_lower(std::string_view utf8);

}  // namespace varo::text
