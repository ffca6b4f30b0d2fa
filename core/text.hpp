#pragma once
// Text helpers shared by the whole program: UTF-8 checks, lossy repair, charset conversion.
#include <optional>
#include <string>
#include <string_view>

namespace varo::text {

bool is_valid_utf8(std::string_view bytes);
// Every invalid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Converts from a named charset ("GBK", "UTF-16LE", …) to UTF-8; none on malformed input.
std::optional<std::string> to_utf8(std::string_view bytes, const char* charset);

// Output of a console tool as text: valid UTF-8 as is; else by a leading byte-order mark
// (UTF-8, UTF-16LE, UTF-16BE); else GBK; when that decoding fails, lossy UTF-8. Never fails.
std::string decode_console_output(std::string_view bytes);

std::string trim(std::string_view s);
std::string ascii_lower(std::string_view s);

}  // namespace varo::text

namespace varo {
using text::decode_console_output;
}
