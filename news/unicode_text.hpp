#pragma once
// The Unicode properties the announcement readers need: UTF-8 to code points and back, simple
// lower-casing, letters and digits of every script.
#include <string>
#include <string_view>

namespace varo::news::unicode {

std::u32string decode(std::string_view utf8);  // invalid bytes become U+FFFD
std::string encode(std::u32string_view text);
std::string lower(std::string_view utf8);
bool is_letter_or_digit(char32_t c);
bool has_letter_or_digit(std::string_view utf8);

}  // namespace varo::news::unicode
