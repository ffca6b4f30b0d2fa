#include "media/capture/self_capture.hpp"

#include <cstdint>

namespace varo::share::self_capture {

namespace {

constexpr std::string_view kDeviceInvalidated =
    "AUDCLNT_E_DEVICE_INVALIDATED：采集过程中音频设备被拔出、断连、禁用或默认设备被切换（蓝牙耳机断连最常见）；设备恢复正常后重新开始采集即可";
constexpr std::string_view kAccessDenied =
    "拒绝访问：权限不足，多为受保护进程或系统策略";
constexpr std::string_view kInvalidParameter =
    "ERROR_INVALID_PARAMETER：系统拒绝了该窗口的 WGC 采集请求——部分应用的窗口类型不支持窗口采集；建议改用「显示器」采集该应用所在屏幕";
constexpr std::string_view kServiceDisabled =
    "ERROR_SERVICE_DISABLED，这次很可能是 CaptureService（Windows.Graphics.Capture 依赖它）：             管理员执行 sc.exe config CaptureService start= demand，然后注销重登或重启——             每用户实例 CaptureService_<数字> 是登录时按模板重建的，sc.exe 直接改它会报参数错误(87)；             不方便用 sc 时，在 services.msc 里把 CaptureService 改成「手动」再重启也一样";
constexpr std::string_view kProcessAborted =
    "ERROR_PROCESS_ABORTED：目标进程已中止或拒绝被附加（受保护/反作弊进程常见）";
constexpr std::string_view kInvalidWindow =
    "ERROR_INVALID_WINDOW_HANDLE：窗口句柄无效——目标可能刚退出，或受保护/提权进程不允许外部采集；建议改用「显示器」采集";

}  // namespace

std::optional<std::string_view> hresult_hint(std::string_view code) {
  while (code.starts_with("0x")) code.remove_prefix(2);
  while (code.starts_with("0X")) code.remove_prefix(2);
  if (code.starts_with('+')) code.remove_prefix(1);
  if (code.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : code) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    value = (value << 4) | static_cast<std::uint64_t>(d);
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  if (value == 0x88890004u) return kDeviceInvalidated;
  switch (value & 0xFFFFu) {
    case 5: return kAccessDenied;
    case 87: return kInvalidParameter;
    case 1058: return kServiceDisabled;
    case 1067: return kProcessAborted;
    case 1400: return kInvalidWindow;
    default: return std::nullopt;
  }
}

}  // namespace varo::share::self_capture
