/*
 * Turns a hexadecimal failure code, given as text, into a fixed Chinese hint: prefixes are
 * stripped, the digits parsed by hand, and the value matched first whole, then by its low 16 bits.
 */
#include "media/capture/self_capture.hpp"

#include <cstdint>

namespace varo::media::capture::self_capture {

namespace {

constexpr std::string_view kDeviceInvalidated =
    "音频设备已失效：采集过程中音频设备被拔出、断连、禁用或默认设备被切换（蓝牙耳机断连最常见）；设备恢复正常后重新开始采集即可";
constexpr std::string_view kAccessDenied = "拒绝访问：权限不足，多为受保护进程或系统策略";
constexpr std::string_view kInvalidParameter =
    "采集请求被拒绝：X 服务器拒绝了该窗口的 Composite 采集请求——部分应用的窗口类型不支持窗口采集；建议改用「显示器」采集该应用所在屏幕";
// The helper may still report this code; capture here stands on the X server alone, with no
// service that could be switched off, so the hint says where to look instead.
constexpr std::string_view kServiceDisabled =
    "采集服务不可用：本机的屏幕与窗口采集走 X11（XShm / Composite），不依赖可被禁用的系统服务；请确认 X 服务器仍在运行后重新开始采集";
constexpr std::string_view kProcessAborted = "目标进程已中止：目标进程已中止或拒绝被附加（受保护/反作弊进程常见）";
constexpr std::string_view kDeviceMissing =
    "找不到要采集的音频设备：没有接入麦克风（或没有播放设备），或所选设备已被移除；接入设备后重新开始采集即可";
constexpr std::string_view kInvalidWindow =
    "窗口无效：目标窗口可能刚关闭，或 X 服务器不允许采集它；建议改用「显示器」采集";

}  // namespace

std::optional<std::string_view> hresult_hint(std::string_view code) {
  while (code.starts_with("0x")) code.remove_prefix(2);
  while (code.starts_with("0X")) code.remove_prefix(2);
  if (code.starts_with('+')) code.remove_prefix(1);
  // A bare "0x" or "+" ends here as well, so a missing number is never read as code 0.
  if (code.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : code) {
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) return std::nullopt;
    value = (value << 4) | static_cast<std::uint64_t>(d);
    // Checked after each digit, so the 64-bit value can't wrap: "100000005" gives no hint, while
    // leading zeros do no harm.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  // Compared whole, because its low half is just 4, which has no case below.
  if (value == 0x88890004u) return kDeviceInvalidated;
  // The cases are decimal: 0x80070578 leaves 0x578, which is 1400. The upper half is ignored, so a
  // plain "5" and "0x80070005" get the same hint.
  switch (value & 0xFFFFu) {
    case 5: return kAccessDenied;
    case 87: return kInvalidParameter;
    case 1058: return kServiceDisabled;
    case 1067: return kProcessAborted;
    case 1168: return kDeviceMissing;
    case 1400: return kInvalidWindow;
    default: return std::nullopt;
  }
}

}  // namespace varo::media::capture::self_capture
