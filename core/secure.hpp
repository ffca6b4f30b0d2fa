#pragma once
// Secrets: random bytes from the system, and comparisons whose time does not depend on where two
// texts first differ.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varo::secure {

std::vector<std::uint8_t> random_bytes(std::size_t count);
// `length` characters drawn uniformly from `alphabet` (at most 256 characters).
std::string random_text(std::size_t length, std::string_view alphabet);
// Equal texts; the time depends only on the lengths.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace varo::secure
