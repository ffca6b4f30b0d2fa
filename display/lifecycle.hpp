#pragma once
// Start-up entry points of the display colour code (placeholders until it lands).
#include <optional>

namespace varo::color_filter {
inline void startup_self_heal() {}
// Whether an active display reports advanced colour; none when the configuration cannot be read.
inline std::optional<bool> advanced_color_status() { return std::nullopt; }
}  // namespace varo::color_filter
