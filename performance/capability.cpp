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
    {C::TemporaryPowerPlan, "临时电源计划", Low, true, true,
     "已启用：仅临时把各 CPU 的频率调速器（cpufreq governor）切换到 performance，并保存原调速器供恢复"},
    {C::AccessibilityKeys, "辅助键游戏防打断", Medium, false, false,
     "Linux 上没有对应的筛选键、粘滞键、切换键快捷键设置，不列入计划"},
    {C::PointerPrecision, "关闭指针精度增强", Medium, false, false,
     "Linux 上没有对应的指针精度增强设置（指针加速由桌面的输入设置决定），不列入计划"},
    {C::GameDvr, "关闭 Game DVR 后台录制", Medium, false, false, "Linux 上没有对应的 Game DVR 后台录制，不列入计划"},
    {C::GameModeGuard, "系统游戏模式（只读，不替用户开启）", Medium, true, false,
     "Linux 上没有对应的系统游戏模式开关（GameMode 等工具由游戏的启动选项决定），本工具不读也不改；2026-09-14 起不再替用户改该项（同第三方工具 "
     "v2.2.2.2「任何档位都不替用户开」的口径）。保留读写引擎支持仅为兼容旧快照（含此能力的旧事务仍能写回原值）"},
    {C::BackgroundThrottle, "压制勾选的后台程序", Medium, true, true,
     "仅降低用户勾选进程的优先级并改用 SCHED_BATCH 调度，不冻结不结束；反作弊/系统关键/安全软件/启动器硬编码排除，退出 Varo "
     "自动恢复"},
    {C::NotificationQuiet, "游戏期间通知免打扰", Medium, false, false,
     "Linux 上没有对应的通知弹窗开关（免打扰由桌面决定），不列入计划"},
    {C::DisplayAwake, "游戏期间保持唤醒", Low, true, true, "竞技模式阻止对局期间息屏与睡眠，恢复或退出工具箱后解除"},
    {C::PowerOverlay, "电源性能滑块", Low, true, true,
     "竞技模式临时把 ACPI 平台性能档位（platform_profile）切换到 performance，退出后恢复原档位"},
    {C::VaroCpuAffinity, "Varo CPU 亲和性", Medium, true, true,
     "竞技模式会重置为当前处理器组的全部可用 CPU，并保存原掩码供恢复"},
    {C::VaroIoPriority, "Varo I/O 优先级", Medium, true, true, "竞技模式将 Varo I/O 优先级设为 High，并恢复原值"},
    {C::VaroPagePriority, "Varo 内存页面优先级", Medium, false, false,
     "Linux 上没有对应的进程内存页面优先级，不列入计划"},
    {C::VaroPowerThrottling, "关闭 Varo 电源节流", Medium, true, true,
     "竞技模式把 Varo 各线程从 SCHED_BATCH 调回普通调度（Linux 上没有计时器节流），并恢复各线程原值"},
    {C::VaroGpuPriority, "Varo GPU 调度优先级", Medium, false, false,
     "Linux 上没有对应的 GPU 调度优先级接口，不列入计划"},
    {C::WindowedOptimization, "窗口化游戏优化（已弃用）", Medium, false, false,
     "Linux 上没有对应的 DirectX 窗口化交换链升级设置，不写入；保留读写支持仅为兼容旧快照（含此能力的旧事务仍能写回原值）"},
    {C::VaroGpuPreference, "Varo 高性能 GPU 偏好", Medium, false, false,
     "Linux 上没有对应的逐程序 GPU 偏好设置（由启动方式与驱动的环境变量决定），不列入计划"},
    {C::FrameThreadBoost, "帧线程接管（帧工作线程优先级）", Low, true, true,
     "对局中识别 Varo 渲染/帧工作线程，把它们的 nice 值设为比进程低 2（线程优先级高一档）；未确认帧线程或系统拒绝时自动跳过；"
     "仅调用系统线程调度接口（setpriority），不触碰游戏内存/文件；退出后逐线程还原原值"},
    {C::TimerResolution, "对局计时器分辨率", Medium, false, false,
     "Linux 上没有对应的系统计时器分辨率请求（内核计时器已按时钟精度运行），不列入计划"},
    {C::ForegroundPriorityBoost, "前台时间片加权", Medium, false, false,
     "Linux 上没有对应的前台时间片加权设置（调度器不按前台窗口分配时间片），不列入计划"},
    {C::BackgroundPriority, "后台进程轻度降级", Medium, true, false, "需完成进程白名单与用户会话隔离验证"},
    {C::MMCSSGamesReadonlyProbe, "多媒体调度 Games 任务只读体检", Low, false, false,
     "Linux 上没有对应的多媒体调度服务（MMCSS），不做体检"},
    {C::AppCompatLayers, "逐游戏兼容层（全屏优化 + DPI）", Medium, false, false,
     "Linux 上没有对应的可执行文件兼容层（全屏优化与 DPI 由桌面和 Proton 决定），不列入计划"},
    {C::GpuClockLockReadonly, "显卡频率锁定（NVIDIA/AMD）", Low, true, false,
     "同类目测项（对局中钉住显卡最高频率、退局解锁）：官方 v2.2.0.0 引入、v2.2.0.1 "
     "即下架，理由为笔记本上会先夺走 CPU 功耗份额并实测掉帧、桌面无收益证据（来源：上游更新说明与模块源码，核对日期 2026-09-23，另见内部审计记录）。在 Linux 上锁频需要 root "
     "权限与显卡驱动的频率接口，本工具未启用提权通道，不写入也不读取该项"},
    {C::GsyncWindowedReadonly, "NVIDIA 窗口化 G-SYNC", Low, true, false,
     "同类目测项（把仅全屏生效的 G-SYNC "
     "扩到窗口化、退局写回）：写入需管理员权限，本工具未启用提权通道，不写入也不读取该项"},
    {C::EnduranceGamingReadonly, "关闭 Intel Endurance Gaming", Low, true, false,
     "同类目测项（电池供电不再封顶帧率）：Linux 上没有对应的 Intel Endurance Gaming "
     "驱动设置，不写入也不读取该项"},
    {C::AutoMaintenanceReadonly, "暂停系统自动维护", Low, true, false,
     "同类目测项（对局中挂起自动维护）：Linux 上的自动维护是 systemd 定时器，暂停它们需要 root 权限，本工具未启用提权通道；本机只读呈现 "
     "维护类定时器"},
    {C::RouteHopReadonly, "有线跃点修复", Low, true, false,
     "同类目测项（有线网关在线但默认路由走无线时改回自动跃点）：改接口 metric "
     "需管理员权限，本工具未启用提权通道；本机只检测跃点异常并提示"},
    {C::SystemEnvironmentReadonly, "系统环境持久项（VRR/网卡节能/AMD SAM）", Low, true, false,
     "同类目测项（可变刷新率优化、关闭网卡链路节能、AMD Smart Access Memory "
     "等持久项）：需管理员/厂家接口，本工具未启用提权通道，不写入也不读取该项"},
    {C::PowerSubschemeReadonly, "托管电源方案子项（USB3 等）", Low, true, false,
     "同类目测项（USB 链路电源管理等托管电源子项）：修改 USB 自动挂起需要 root 权限，本工具未启用提权通道；本机只读探测 "
     "USB 自动挂起设置。注意范围差异：第三方工具公开说明为「禁止键鼠设备选择性暂停，只碰键鼠不碰 U 盘声卡」（v1.7.1.0 "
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

bool available_on_linux(Capability c) {
  for (const auto& e : kCatalogue)
    if (e.id == c) return e.supported;
  return false;
}

std::string_view capability_title(Capability c) {
  for (const auto& e : kCatalogue)
    if (e.id == c) return e.title;
  return capability_name(c);
}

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
