#pragma once
// Unicode operations that need the character database (GLib's), beyond core/text.hpp.
#include <string>
#include <string_view>

namespace varo::unicode {

// Full Unicode lower-casing (valid UTF-8 in, valid UTF-8 out).
std::string lower(std::string_view utf8);

}  // namespace varo::unicode
