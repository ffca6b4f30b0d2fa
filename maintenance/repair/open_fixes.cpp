#include "maintenance/repair/open_fixes.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/process.hpp"

namespace varo::fix_actions {

namespace {

// A helper that fails says so within moments (xdg-open's "no handler", a settings program without
// a display); one still running after this is showing its window.
constexpr auto kSettle = std::chrono::milliseconds(1500);

Status open_with(const std::string& program, std::vector<std::string> args) {
  auto found = process::find_in_path(program);
  if (!found) return fail(fmt::format("未找到 {}", program));
  process::Spec spec;
  spec.program = *found;
  spec.args = std::move(args);
  spec.pipe_stdin = spec.pipe_stdout = spec.pipe_stderr = false;
  // Its own group would let the child's handle end a browser it hands the page to.
  spec.new_process_group = false;
  auto child = VARO_TRY(process::spawn(spec));
  if (auto code = child.wait_for(kSettle)) {
    if (*code != 0) return fail(fmt::format("{} 退出码 {}", program, *code));
    return {};
  }
  child.detach();
  return {};
}

}  // namespace

Result<FixResult> open_sound_settings() {
  if (auto r = open_with("pavucontrol", {}); !r) return fail(fmt::format("打开声音设置失败：{}", r.error()));
  return FixResult{true,
                   "✅ 声音设置（pavucontrol）已打开。\n\n请在「输出设备」中检查默认播放设备：\n"
                   "  - 确认游戏的声音走默认播放设备\n  - 在「配置」中选择立体声输出，采样率建议 48 kHz",
                   false};
}

Result<FixResult> open_ea_ban_page() {
  const std::string url = fmt::format("https://{}{}", kEaHelpHost, kEaBanPath);
  if (!url.starts_with("https://")) return fail("打开页面失败：仅允许打开 https 地址");
  if (auto r = open_with("xdg-open", {url}); !r) return fail(fmt::format("打开页面失败：{}", r.error()));
  return FixResult{true, "✅ EA 封禁与停权帮助页面已打开。\n\n请登录后查看封禁状态与申诉指引。", false};
}

FixResult no_counterpart(std::string_view command) {
  return FixResult{false, fmt::format("Linux 上没有对应的操作：{}", command), false};
}

}  // namespace varo::fix_actions
