#include "performance/capability.hpp"

#include <array>

#include <fmt/format.h>

#include "core/json_util.hpp"

namespace varo::performance {

namespace {

struct Names {
  const char* id;
  const char* name;
};

// In enumeration order.
constexpr std::array<Names, kCapabilityCount> kNames{{
    {"varo_process_priority", "VaroProcessPriority"},
    {"varo_cpu_affinity", "VaroCpuAffinity"},
    {"background_priority", "BackgroundPriority"},
    {"temporary_power_plan", "TemporaryPowerPlan"},
    {"accessibility_keys", "AccessibilityKeys"},
    {"pointer_precision", "PointerPrecision"},
    {"game_dvr", "GameDvr"},
    {"game_mode_guard", "GameModeGuard"},
    {"background_throttle", "BackgroundThrottle"},
    {"notification_quiet", "NotificationQuiet"},
    {"display_awake", "DisplayAwake"},
    {"power_overlay", "PowerOverlay"},
    {"varo_io_priority", "VaroIoPriority"},
    {"varo_page_priority", "VaroPagePriority"},
    {"varo_power_throttling", "VaroPowerThrottling"},
    {"varo_gpu_priority", "VaroGpuPriority"},
    {"windowed_optimization", "WindowedOptimization"},
    {"varo_gpu_preference", "VaroGpuPreference"},
    {"frame_thread_boost", "FrameThreadBoost"},
    {"timer_resolution", "TimerResolution"},
    {"foreground_priority_boost", "ForegroundPriorityBoost"},
    {"m_m_c_s_s_games_readonly_probe", "MMCSSGamesReadonlyProbe"},
    {"app_compat_layers", "AppCompatLayers"},
    {"gpu_clock_lock_readonly", "GpuClockLockReadonly"},
    {"gsync_windowed_readonly", "GsyncWindowedReadonly"},
    {"endurance_gaming_readonly", "EnduranceGamingReadonly"},
    {"auto_maintenance_readonly", "AutoMaintenanceReadonly"},
    {"route_hop_readonly", "RouteHopReadonly"},
    {"system_environment_readonly", "SystemEnvironmentReadonly"},
    {"power_subscheme_readonly", "PowerSubschemeReadonly"},
}};

using C = Capability;
constexpr auto Low = CapabilityRisk::Low;
constexpr auto Medium = CapabilityRisk::Medium;

// Where a text cites an outside tool's release notes or sources, the citation is given in a short
// form without links.
constexpr CapabilityInfo kCatalogue[] = {
    {C::VaroProcessPriority, "Varo 进程优先级", Low, true, true,
     "已启用：仅允许 Varo 主进程使用高优先级，并保存原值供恢复"},
    {C::TemporaryPowerPlan, "临时电源计划", Low, true, true, "已启用：仅临时切换现有高性能方案，并保存原方案供恢复"},
    {C::AccessibilityKeys, "辅助键游戏防打断", Medium, true, true,
     "可逆关闭筛选键、粘滞键、切换键的生效位与快捷键位"},
    {C::PointerPrecision, "关闭指针精度增强", Medium, true, true,
     "保存鼠标加速曲线原值；Raw Input 游戏通常不受此设置影响"},
    {C::GameDvr, "关闭 Game DVR 后台录制", Medium, true, true,
     "竞技模式临时关闭当前用户的 Game DVR 后台录制，退出后恢复"},
    {C::GameModeGuard, "Windows 游戏模式（只读，不替用户开启）", Medium, true, false,
     "2026-09-14 降级为只读：旧版会在用户自己关闭游戏模式时于对局期间替其打开，本工具不再替用户改该项（同第三方工具 "
     "v2.2.2.2「任何档位都不替用户开」的口径）。保留读写引擎支持仅为兼容旧快照（含此能力的旧事务仍能写回原值）"},
    {C::BackgroundThrottle, "压制勾选的后台程序", Medium, true, true,
     "仅降低用户勾选进程的优先级并启用 EcoQoS，不冻结不结束；反作弊/系统关键/安全软件/启动器硬编码排除，退出 Varo "
     "自动恢复"},
    {C::NotificationQuiet, "游戏期间通知免打扰", Medium, true, true, "竞技模式临时关闭当前用户通知弹窗，退出后恢复"},
    {C::DisplayAwake, "游戏期间保持唤醒", Low, true, true, "竞技模式阻止对局期间息屏与睡眠，恢复或退出工具箱后解除"},
    {C::PowerOverlay, "电源性能滑块", Low, true, true,
     "竞技模式临时切换到 Windows 最佳性能 overlay，退出后恢复原 GUID"},
    {C::VaroCpuAffinity, "Varo CPU 亲和性", Medium, true, true,
     "竞技模式会重置为当前处理器组的全部可用 CPU，并保存原掩码供恢复"},
    {C::VaroIoPriority, "Varo I/O 优先级", Medium, true, true, "竞技模式将 Varo I/O 优先级设为 High，并恢复原值"},
    {C::VaroPagePriority, "Varo 内存页面优先级", Medium, true, true, "竞技模式将 Varo 页面优先级设为 5，并恢复原值"},
    {C::VaroPowerThrottling, "关闭 Varo 电源节流", Medium, true, true,
     "竞技模式关闭 Varo 执行速度与计时器节流，并恢复原掩码"},
    {C::VaroGpuPriority, "Varo GPU 调度优先级", Medium, true, true,
     "竞技模式将 Varo GPU 调度级别设为 High，并恢复原值"},
    {C::WindowedOptimization, "窗口化游戏优化（已弃用）", Medium, true, true,
     "已弃用：窗口化游戏优化（SwapEffectUpgradeEnable）交回用户在 Windows "
     "设置里自行决定，本工具不替用户开启。（见第三方工具 1.7.1.0 与 2.2.2.2 版更新说明，核对日期 2026-09-14）。保留引擎读写支持仅为兼容旧快照（含此能力的旧事务仍能写回原值）"},
    {C::VaroGpuPreference, "Varo 高性能 GPU 偏好", Medium, true, true,
     "竞技模式为已验证的 r5varo.exe 规范路径设置高性能 GPU；下次启动游戏后生效并支持字段级恢复"},
    {C::FrameThreadBoost, "帧线程接管（帧工作线程优先级）", Low, true, true,
     "对局中识别 Varo 渲染/帧工作线程并提升到 "
     "ABOVE_NORMAL；未确认帧线程或反作弊拒绝时自动跳过；仅调用系统线程调度 API，不触碰游戏内存/文件；退出后逐线程还原原值"},
    {C::TimerResolution, "对局计时器分辨率", Medium, true, true,
     "对局期间请求 0.5ms 系统计时器分辨率（普通权限请求通道），退出后恢复原值；若系统已存在更精细请求则跳过"},
    {C::ForegroundPriorityBoost, "前台时间片加权", Medium, true, true,
     "对局中把 Win32PrioritySeparation 低 2 位设为 2（前台进程获得更多 CPU 时间片），仅改低 2 "
     "位并保留其余位；退出后还原原值；读不到或非法则跳过"},
    {C::BackgroundPriority, "后台进程轻度降级", Medium, true, false, "需完成进程白名单与用户会话隔离验证"},
    {C::MMCSSGamesReadonlyProbe, "MMCSS Games 只读体检", Low, true, false,
     "只读检查：HKLM 多媒体调度 Games 任务参数（GPU "
     "优先级/主优先级等）当前值与建议值；写入需提权、超出普通权限边界，仅提示不写入"},
    {C::AppCompatLayers, "逐游戏兼容层（全屏优化 + DPI）", Medium, true, true,
     "仅写入 HKCU 下已验证 Varo 绝对路径的兼容层值：`~ DISABLEDXMAXIMIZEDWINDOWEDMODE HIGHDPIAWARE`（禁用 DX "
     "最大化窗口化模式与系统级 DPI 感知并存），保存原值供恢复，通常下次启动游戏后生效。DISABLEDXMAXIMIZEDWINDOWEDMODE "
     "取自第三方工具公开源码 v1.7.1 的同款标志（上游公开源码审计提交，快照核对 2026-08-26，核对日期 2026-09-14）；同时保留两个标志为本工具自己的选择，不声称与上游 2.x 版本对齐"},
    {C::GpuClockLockReadonly, "显卡频率锁定（NVIDIA/AMD）", Low, true, false,
     "同类目测项（对局中钉住显卡最高频率、退局解锁）：官方 v2.2.0.0 引入、v2.2.0.1 "
     "即下架，理由为笔记本上会先夺走 CPU 功耗份额并实测掉帧、桌面无收益证据（来源：上游更新说明与模块源码，核对日期 2026-09-23，另见内部审计记录）。写入需管理员权限与 NVAPI "
     "时钟控制，本工具未启用提权通道，不写入也不读取该项"},
    {C::GsyncWindowedReadonly, "NVIDIA 窗口化 G-SYNC", Low, true, false,
     "同类目测项（把仅全屏生效的 G-SYNC "
     "扩到窗口化、退局写回）：写入需管理员权限，本工具未启用提权通道，不写入也不读取该项"},
    {C::EnduranceGamingReadonly, "关闭 Intel Endurance Gaming", Low, true, false,
     "同类目测项（电池供电不再封顶帧率）：写入需 Intel 驱动 HKLM "
     "权限，本工具未启用提权通道，不写入也不读取该项；本机若非 Intel 显卡则不适用"},
    {C::AutoMaintenanceReadonly, "暂停 Windows 自动维护", Low, true, false,
     "同类目测项（对局中挂起自动维护）：维护窗口设置存储在 HKLM，写入需管理员权限，本工具未启用提权通道；本机只读呈现 "
     "Windows 自动维护状态"},
    {C::RouteHopReadonly, "有线跃点修复", Low, true, false,
     "同类目测项（有线网关在线但默认路由走无线时改回自动跃点）：改接口 metric "
     "需管理员权限，本工具未启用提权通道；本机只检测跃点异常并提示"},
    {C::SystemEnvironmentReadonly, "系统环境持久项（VRR/网卡节能/AMD SAM）", Low, true, false,
     "同类目测项（可变刷新率优化、关闭网卡链路节能、AMD Smart Access Memory "
     "等持久项）：需管理员/厂家接口，本工具未启用提权通道，不写入也不读取该项"},
    {C::PowerSubschemeReadonly, "托管电源方案子项（USB3 等）", Low, true, false,
     "同类目测项（USB 链路电源管理等托管电源子项）：修改电源方案子项需管理员权限，本工具未启用提权通道；本机只读探测当前方案下 "
     "USB 子组是否存在。注意范围差异：第三方工具公开说明为「禁止键鼠设备选择性暂停，只碰键鼠不碰 U 盘声卡」（v1.7.1.0 "
     "更新说明），而本工具提权动作骨架为方案级子项，两者不同口径"},
};
static_assert(std::size(kCatalogue) == kCapabilityCount);

std::string expected_ids() {
  std::string out;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", kNames[i].id);
  }
  return out;
}

Result<Capability> from_id(std::string_view id) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (id == kNames[i].id) return static_cast<Capability>(i);
  return fail(fmt::format("unknown variant `{}`, expected one of {}", id, expected_ids()));
}

}  // namespace

std::string_view capability_id(Capability c) { return kNames[static_cast<std::size_t>(c)].id; }
std::string_view capability_name(Capability c) { return kNames[static_cast<std::size_t>(c)].name; }

Result<Capability> capability_from_json(const nlohmann::ordered_json& value) {
  if (value.is_string()) return from_id(value.get_ref<const std::string&>());
  if (value.is_object()) {
    if (value.size() != 1)
      return fail(fmt::format("invalid value: {}, expected map with a single key", jsonutil::describe_found(value)));
    auto it = value.begin();
    Capability c = VARO_TRY(from_id(it.key()));
    if (!it.value().is_null())
      return fail(fmt::format("invalid type: {}, expected unit variant", jsonutil::describe_found(it.value())));
    return c;
  }
  return fail(fmt::format("invalid type: {}, expected string or map", jsonutil::describe_found(value)));
}

nlohmann::ordered_json capability_to_json(Capability c) { return std::string(capability_id(c)); }

std::vector<CapabilityInfo> capability_catalogue() { return {std::begin(kCatalogue), std::end(kCatalogue)}; }

nlohmann::ordered_json capabilities_json() {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& e : capability_catalogue()) {
    nlohmann::ordered_json o;
    o["id"] = capability_id(e.id);
    o["title"] = e.title;
    o["risk"] = e.risk == CapabilityRisk::Medium ? "medium" : "low";
    o["supported"] = e.supported;
    o["writable"] = e.writable;
    o["reason"] = e.reason;
    arr.push_back(std::move(o));
  }
  return arr;
}

}  // namespace varo::performance
