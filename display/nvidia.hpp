#pragma once
// Digital vibrance through the driver interface: which desktop displays the driver drives, and
// reading and setting each one's level.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/nvdrv/driver.hpp"

namespace varo::color_filter {

struct NvDisplay {
  std::string name;
  platform::nvdrv::Handle handle = 0;
};
struct DvcInfo {
  std::int32_t current_level = 0, min_level = 0, max_level = 0, default_level = 0;
};

Result<std::shared_ptr<platform::nvdrv::Driver>> nvapi_query_interface();
Status nvapi_initialize();
Result<std::vector<NvDisplay>> nvidia_displays();
Result<DvcInfo> dvc_info(platform::nvdrv::Handle display);
Status set_dvc_level(platform::nvdrv::Handle display, std::int32_t level);

// The loader's failure text around its reason.
std::string loader_text(const std::string& reason);
// "NVAPI 函数不可用（序号 0x{}）" for an id.
std::string missing_function_text(std::uint32_t id);
// The target level for a clamped vibrance v in the driver's range.
std::int32_t vibrance_level(const DvcInfo& info, std::int32_t v);

#ifdef VARO_TEST_BUILD
void reset_nvapi_for_tests();
#endif

}  // namespace varo::color_filter
