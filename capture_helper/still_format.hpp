#pragma once
// What both programs agree on about the still service ("--still-service"): one request per line on
// the helper's standard input, one answer per request on its standard output. An answer is a
// header line, "ok <length>" or "failed <length>", then exactly that many bytes: the source list
// (JSON) or the bitmap, or the text a one-shot run would have written on standard error. Header-only
// and free of the rest of the code base, like protocol/record_format.hpp; each side keeps its own
// acceptance rules.

#include <cstddef>
#include <string>
#include <string_view>

namespace lumo::still {

inline constexpr std::string_view kListRequest = "list";
// "still <kind> <source> <pid> <creation time> <width> <height>": the one-shot preview's arguments.
inline constexpr std::string_view kStillRequest = "still";
inline constexpr std::string_view kOk = "ok";
inline constexpr std::string_view kFailed = "failed";

// Longest request line and answer header line, line feed included.
inline constexpr std::size_t kMaxRequestLine = 192;
inline constexpr std::size_t kMaxHeaderLine = 32;

inline std::string AnswerHeader(bool ok, std::size_t length) {
  return std::string(ok ? kOk : kFailed) + " " + std::to_string(length) + "\n";
}

}  // namespace lumo::still
