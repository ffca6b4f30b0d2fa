#include "display/lifecycle.hpp"

#include "display/displays.hpp"
#include "display/filter.hpp"
#include "platform/nvdrv/driver.hpp"

namespace varo::display {

void startup_recover() {
  color_filter::startup_self_heal();
  platform::nvdrv::restore_saved_modes();
}

std::optional<bool> advanced_color_active() {
  const auto s = color_filter::advanced_color_status();
  if (s.state == color_filter::AdvancedColorState::Unknown) return std::nullopt;
  return s.state == color_filter::AdvancedColorState::Active;
}

}  // namespace varo::display
