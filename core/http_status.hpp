#pragma once
// HTTP status codes as people read them in error texts.
#include <cstdint>
#include <string>

namespace varo::text {

// "503 Service Unavailable": the code, a blank and its standard reason phrase ("<unknown status
// code>" for a code without one).
std::string http_status_text(std::uint16_t status);

}  // namespace varo::text
