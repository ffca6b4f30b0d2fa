#pragma once
// Custom resolutions through the driver interface: the displays it drives, the custom modes of
// the one the commands act on, and creating (trial, save, revert) and deleting a mode.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "platform/nvdrv/driver.hpp"

namespace varo::nv_custom_res {

struct NvDisplayEntry {
  std::uint32_t index = 0, display_id = 0;
  std::string name;
  bool connected = false;
};
struct CustomMode {
  std::uint32_t width = 0, height = 0, refresh = 0;
};

Result<std::vector<NvDisplayEntry>> list_displays();
Result<std::vector<CustomMode>> list_custom_modes(std::uint32_t display_id);
Status check_timing(std::uint32_t requested_refresh, const platform::nvdrv::Timing& t);
std::uint32_t timing_refresh(const platform::nvdrv::Timing& t);

// The blocking parts of the three commands.
nlohmann::ordered_json status();
Result<std::string> create(std::uint32_t width, std::uint32_t height, std::uint32_t refresh);
Result<std::string> remove(std::uint32_t width, std::uint32_t height, std::uint32_t refresh);

#ifdef VARO_TEST_BUILD
void reset_for_tests();
#endif

}  // namespace varo::nv_custom_res
