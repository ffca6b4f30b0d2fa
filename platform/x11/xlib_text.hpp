#pragma once
// Text properties in the older X11 text encodings (COMPOUND_TEXT and the like), converted by
// Xlib's own text-property conversion. Kept apart from the xcb code: Xlib's headers define macros
// (Status, None, Bool) that clash with ours.
#include <optional>
#include <string>
#include <string_view>

namespace varo::platform::x11 {

// The UTF-8 text of a property of 8-bit items in the encoding named `encoding` (an atom name such
// as "COMPOUND_TEXT"); none when Xlib cannot convert it or no display can be opened.
std::optional<std::string> xlib_text_to_utf8(std::string_view bytes, const std::string& encoding);

}  // namespace varo::platform::x11
