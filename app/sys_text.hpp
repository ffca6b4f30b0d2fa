#pragma once
// UTF-8 helpers of the system-service modules (watchdog, autostart, user files) beyond core/text.
#include <cstddef>
#include <string>
#include <string_view>

namespace varo::app::text {

// Full Unicode lower-casing (valid UTF-8 in, valid UTF-8 out).
std::string lower(std::string_view utf8);
// Removes leading and trailing Unicode White_Space characters.
std::string trim(std::string_view utf8);
// Unicode scalar values.
std::size_t char_count(std::string_view utf8);
std::string first_chars(std::string_view utf8, std::size_t n);
// U+0000..U+001F and U+007F..U+009F.
bool has_control_char(std::string_view utf8);

}  // namespace varo::app::text
