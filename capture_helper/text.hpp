#pragma once
// Text helpers of the helper's JSON documents and status texts.

#include <string>
#include <string_view>

namespace lumo::capture {

// Status/probe quoting: escapes backslash and double quote, non-printable bytes become "?".
std::string JsonQuote(std::string_view bytes);

// Listing quoting: C-style escapes for control bytes, UTF-8 sequences unchanged.
std::string JsonEscape(std::string_view utf8);

// UTF-8 text to printable ASCII, one "?" per non-printable UTF-16 unit (or invalid byte).
std::string AsciiNarrow(std::string_view utf8);

// True when the bytes are well-formed UTF-8 (no surrogates, no overlong forms).
bool IsValidUtf8(std::string_view bytes);

// Latin-1 bytes (legacy X11 strings) as UTF-8.
std::string Latin1ToUtf8(std::string_view bytes);

}  // namespace lumo::capture
