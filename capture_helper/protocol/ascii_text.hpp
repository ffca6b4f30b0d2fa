#pragma once
// The report texts' character rules: the parent reads status and error texts as printable
// ASCII. UTF-8 decoding itself is the common one (core/text.hpp).

#include <string>
#include <string_view>

namespace lumo::capture {

// UTF-8 text to printable ASCII, one "?" per non-printable UTF-16 unit (or invalid byte).
std::string AsciiNarrow(std::string_view utf8);

// Bytes outside printable ASCII become "?", one each.
std::string PrintableAscii(std::string_view bytes);

}  // namespace lumo::capture
