#pragma once
// Start-up entry points of the display colour code.
#include <optional>

namespace varo::display {
// The thread "color-filter-recover": the filter's start-up self-heal, then the saved custom
// resolutions put back on the display.
void startup_recover();
// Whether an active display reports advanced colour; none when the configuration cannot be read.
std::optional<bool> advanced_color_active();
}  // namespace varo::display
