#pragma once
// HTTP status codes as people read them in error texts.
#include <optional>
#include <string>
#include <string_view>

namespace varo::text {

// The standard reason phrase of a registered status code ("Not Found"); none for a code without
// one, the codes that only some servers and proxies use (444, 499, 599) included.
std::optional<std::string_view> http_reason_phrase(unsigned status);

// "503 Service Unavailable": the code, a blank and its standard reason phrase ("<unknown status
// code>" for a code without one).
std::string http_status_text(unsigned status);

}  // namespace varo::text
