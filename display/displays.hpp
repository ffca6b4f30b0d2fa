#pragma once
// The desktop's displays and their advanced-colour state.
#include <string>
#include <vector>

namespace varo::color_filter {

std::vector<std::string> desktop_displays();

enum class AdvancedColorState { Inactive, Active, Unknown };
struct AdvancedColorStatus {
  AdvancedColorState state = AdvancedColorState::Unknown;
  std::vector<std::string> displays;
};
// The X server has no advanced-colour pipeline: inactive whenever RandR answers, else unknown.
AdvancedColorStatus advanced_color_status();

inline constexpr const char* kAdvancedColorNote =
    "系统上报高级色彩（HDR）：亮度 / 伽马 / 色温可能被系统覆盖而不生效，可先在桌面的显示设置中关闭 HDR；若调整实际生效则为驱动误报，可忽略";

}  // namespace varo::color_filter
