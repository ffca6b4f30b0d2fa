#include "performance/plan.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "core/text.hpp"
#include "performance/power_adapters.hpp"
#include "performance/process_tuning.hpp"
#include "performance/registry_adapters.hpp"
#include "performance/targets.hpp"
#include "platform/power.hpp"

namespace varo::performance {

namespace {

Status change_writable(const PlannedChange& c) {
  std::expected<void, std::string> w;
  switch (c.capability) {
    case Capability::TemporaryPowerPlan: w = platform::power::scheme_writable(); break;
    case Capability::PowerOverlay: w = platform::power::profile_writable(); break;
    case Capability::DisplayAwake: w = platform::power::awake_available(); break;
    default: break;
  }
  if (!w) return fail(w.error());
  return {};
}

void add(std::vector<PlannedChange>& out, Capability c, std::string target, std::string value) {
  out.push_back({c, std::move(target), std::move(value)});
}

void add_proposed(std::vector<PlannedChange>& out, const std::vector<ProposedChange>& proposed) {
  for (const auto& p : proposed) add(out, p.capability, p.target, p.value);
}

bool layers_already_set(const std::optional<std::string>& layers) {
  if (!layers) return false;
  const auto trimmed = text::trim_unicode(*layers);
  if (!trimmed.starts_with('~')) return false;
  bool fullscreen = false, dpi = false;
  for (auto word : text::split_unicode_ws(*layers)) {
    if (word == "~") continue;
    fullscreen = fullscreen || text::iequals_ascii(word, "DISABLEDXMAXIMIZEDWINDOWEDMODE");
    dpi = dpi || text::iequals_ascii(word, "HIGHDPIAWARE");
  }
  return fullscreen && dpi;
}

}  // namespace

std::string mmcss_hint() { return "Linux 上没有对应的多媒体调度服务（MMCSS），跳过只读体检"; }

Result<PreviewPlan> build_plan(const std::optional<PlanGame>& game, std::uint64_t created_at_ms,
                               const std::optional<std::vector<Capability>>& selected,
                               const std::optional<std::vector<std::uint32_t>>& background_pids) {
  if (selected || background_pids) return fail("竞技模式不接受自定义能力或后台进程列表");
  if (!game) return fail("未检测到 Varo 进程，无法生成性能变更预览");
  const std::uint32_t pid = game->pid;
  std::vector<PlannedChange> changes;
  std::vector<std::string> input_hints, gpu_hints, read_hints;

  add(changes, Capability::VaroProcessPriority, fmt::format("process:{}:priority", pid), "high");
  add(changes, Capability::TemporaryPowerPlan, "power:active-scheme", "best-available-performance");
  {
    std::vector<ProposedChange> proposed;
    std::vector<std::string> flags(std::begin(input_adapter::kFlagsTargets), std::end(input_adapter::kFlagsTargets));
    input_adapter::plan_accessibility_flags(flags, proposed, input_hints);
    std::vector<std::string> mouse(std::begin(input_adapter::kMouseTargets), std::end(input_adapter::kMouseTargets));
    input_adapter::plan_pointer_precision(mouse, proposed, input_hints);
    session_adapter::plan_settings({{std::string(session_adapter::kGameDvrTarget), "0", Capability::GameDvr},
                                    {std::string(session_adapter::kToastTarget), "0", Capability::NotificationQuiet}},
                                   proposed);
    add_proposed(changes, proposed);
  }
  if (!game->executable_path) return fail("无法确认 Varo 可执行文件路径，拒绝设置逐游戏 GPU 偏好");
  {
    std::vector<ProposedChange> proposed;
    graphics_adapter::plan_gpu_preference(*game->executable_path, proposed, gpu_hints);
    add_proposed(changes, proposed);
  }
  {
    const auto path = VARO_TRY(app_compat::validate_exe_path(*game->executable_path));
    const auto layers = app_compat::read_layers(path);
    if (!layers || !layers_already_set(*layers))
      add(changes, Capability::AppCompatLayers, "appcompat:" + path, std::string(app_compat::kPlannedLayers));
  }
  add(changes, Capability::DisplayAwake, "session:display-awake", "true");
  add(changes, Capability::PowerOverlay, "power:active-overlay", "max-performance");
  add(changes, Capability::VaroCpuAffinity, fmt::format("process:{}:affinity", pid), "all-available");
  add(changes, Capability::VaroIoPriority, fmt::format("process:{}:io-priority", pid), "3");
  add(changes, Capability::VaroPagePriority, fmt::format("process:{}:page-priority", pid), "5");
  add(changes, Capability::VaroPowerThrottling, fmt::format("process:{}:power-throttling", pid), "5:0");
  add(changes, Capability::VaroGpuPriority, fmt::format("process:{}:gpu-priority", pid), "4");
  if (auto timer = schedule_adapter::query_timer_resolution()) {
    [[maybe_unused]] const auto [finest, coarsest, current] = *timer;
    if (auto want = schedule_adapter::plan_timer_resolution(finest, current))
      add(changes, Capability::TimerResolution, "timer:system-resolution", std::to_string(*want));
  }
  if (auto raw = schedule_adapter::read_priority_separation()) {
    if (auto value = schedule_adapter::parse_priority_separation(*raw)) {
      if (auto want = schedule_adapter::plan_priority_separation(*value))
        add(changes, Capability::ForegroundPriorityBoost, "hkcu:Control Panel\\Desktop:Win32PrioritySeparation",
            fmt::format("{:X}", *want));
    }
  }
  {
    const auto name = std::filesystem::path(*game->executable_path).filename().string();
    if (process::find_writable_frame_threads(pid, name.empty() ? "r5varo.exe" : name))
      add(changes, Capability::FrameThreadBoost, fmt::format("process:{}:frame-thread-boost", pid), "1");
  }
  // Settings that must be restorable exactly are dropped when their current value cannot be read.
  std::vector<PlannedChange> kept;
  std::vector<std::string> unavailable;
  for (auto& c : changes) {
    using C = Capability;
    // Only the stand-in store would change: nothing the system reads, so nothing to apply.
    if (!available_on_linux(c.capability)) {
      const std::string title = std::string(capability_title(c.capability));
      if (std::find(unavailable.begin(), unavailable.end(), title) == unavailable.end()) unavailable.push_back(title);
      continue;
    }
    if (c.capability == C::TemporaryPowerPlan || c.capability == C::DisplayAwake || c.capability == C::PowerOverlay ||
        c.capability == C::TimerResolution || c.capability == C::ForegroundPriorityBoost) {
      ApplyContext ctx;
      if (auto r = read_original(ctx, c); !r) {
        read_hints.push_back(fmt::format("能力「{}」本次不可用：{}", capability_title(c.capability), r.error()));
        continue;
      }
      // A setting this user can read but not write would make every apply fail and roll back.
      if (auto w = change_writable(c); !w) {
        read_hints.push_back(fmt::format("能力「{}」本次不可用：{}", capability_title(c.capability), w.error()));
        continue;
      }
    }
    kept.push_back(std::move(c));
  }

  PreviewPlan plan;
  plan.plan_id = fmt::format("preview-competitive-{}-{}", created_at_ms, pid);
  plan.created_at_unix_ms = created_at_ms;
  plan.expires_at_unix_ms = created_at_ms > UINT64_MAX - kPlanLifetimeMs ? UINT64_MAX : created_at_ms + kPlanLifetimeMs;
  for (const auto& c : kept) plan.selected_capabilities.push_back(c.capability);
  plan.changes = std::move(kept);
  plan.read_only_hints.push_back(mmcss_hint());
  if (!unavailable.empty()) {
    std::string names;
    for (const auto& t : unavailable) names += (names.empty() ? "" : "、") + ("「" + t + "」");
    plan.read_only_hints.push_back(fmt::format("Linux 上没有对应的设置，未列入计划：{}", names));
  }
  // The input and graphics hints only concern settings Linux has no counterpart of.
  plan.read_only_hints.insert(plan.read_only_hints.end(), read_hints.begin(), read_hints.end());
  return plan;
}

nlohmann::ordered_json plan_json(const PreviewPlan& p) {
  nlohmann::ordered_json o;
  o["schemaVersion"] = p.schema_version;
  o["planId"] = p.plan_id;
  o["mode"] = "competitive";
  o["selectedCapabilities"] = nlohmann::ordered_json::array();
  for (auto c : p.selected_capabilities) o["selectedCapabilities"].push_back(std::string(capability_id(c)));
  o["createdAtUnixMs"] = p.created_at_unix_ms;
  o["expiresAtUnixMs"] = p.expires_at_unix_ms;
  o["writeEnabled"] = p.write_enabled;
  o["changes"] = nlohmann::ordered_json::array();
  for (const auto& c : p.changes) {
    nlohmann::ordered_json ch;
    ch["capability"] = std::string(capability_id(c.capability));
    ch["target"] = c.target;
    ch["desiredValue"] = c.desired_value;
    o["changes"].push_back(std::move(ch));
  }
  if (!p.read_only_hints.empty()) o["readOnlyHints"] = p.read_only_hints;
  return o;
}

}  // namespace varo::performance
