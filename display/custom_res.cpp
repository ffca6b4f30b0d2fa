#include "display/custom_res.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "core/ignore.hpp"
#include "display/nvidia.hpp"
#include "platform/nvdrv/x_session.hpp"
#include "platform/x11/gamma.hpp"

namespace varo::nv_custom_res {

namespace nvdrv = platform::nvdrv;
using ojson = nlohmann::ordered_json;

namespace {

std::mutex g_cell_mu;
std::shared_ptr<nvdrv::Driver> g_cell;
std::atomic<bool> g_initialised{false};

Result<std::shared_ptr<nvdrv::Driver>> nvapi_query() {
  {
    std::lock_guard lk(g_cell_mu);
    if (g_cell) return g_cell;
  }
  auto loaded = nvdrv::load_mode_driver();
  if (!loaded) return fail(color_filter::loader_text(loaded.error()));
  std::lock_guard lk(g_cell_mu);
  if (!g_cell) g_cell = *loaded;
  return g_cell;
}

Result<std::shared_ptr<nvdrv::Driver>> obtain(std::uint32_t id) {
  auto d = VARO_TRY(nvapi_query());
  if (!d->offers(id)) return fail(color_filter::missing_function_text(id));
  return d;
}

Status nvapi_initialize() {
  if (g_initialised.load()) return {};
  auto d = VARO_TRY(obtain(nvdrv::fn::kInitialize));
  if (const auto s = d->initialize(); s != 0) return fail(fmt::format("显示驱动接口初始化失败（状态 {}）", s));
  g_initialised = true;
  return {};
}

const NvDisplayEntry& target_display(const std::vector<NvDisplayEntry>& list) {
  for (const auto& d : list)
    if (d.connected) return d;
  return list.front();
}

std::string try_hint(nvdrv::DriverStatus s) {
  switch (s) {
    case -102: return "驱动不接受这台显示器的自定义模式（笔记本内屏常由核显驱动，可能不支持）";
    case -104: return "当前显卡或显示输出不支持自定义时序";
    case -204: return "显示器不支持该时序";
    default: return "请检查显示器连接和驱动支持";
  }
}

// Reverts a trial when it leaves scope without having been reverted: whatever path the create
// takes after a successful trial (an early return, an exception), the display is not left in the
// trial mode.
class TrialGuard {
 public:
  TrialGuard(nvdrv::Driver& d, std::uint32_t id) : d_(d), id_(id) {}
  ~TrialGuard() {
    if (armed_)
      ignore_failure(d_.revert_custom_display_trial(&id_, 1) == nvdrv::kOk, "display",
                     "on the way out of a failed trial, whose own failure is what is reported");
  }
  nvdrv::DriverStatus revert() {
    armed_ = false;
    return d_.revert_custom_display_trial(&id_, 1);
  }
  TrialGuard(const TrialGuard&) = delete;
  TrialGuard& operator=(const TrialGuard&) = delete;

 private:
  nvdrv::Driver& d_;
  std::uint32_t id_;
  bool armed_ = true;
};

}  // namespace

std::uint32_t timing_refresh(const nvdrv::Timing& t) {
  const std::uint64_t total = static_cast<std::uint64_t>(t.h_total) * t.v_total;
  if (t.h_total == 0 || t.v_total == 0) return 0;
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(t.pclk) * 10000 + total / 2) / total);
}

Result<std::vector<NvDisplayEntry>> list_displays() {
  VARO_TRY(nvapi_initialize());
  auto enum_gpus = VARO_TRY(obtain(nvdrv::fn::kEnumPhysicalGpus));
  auto ids_fn = VARO_TRY(obtain(nvdrv::fn::kConnectedDisplayIds));
  std::array<nvdrv::Handle, 64> gpus{};
  std::uint32_t count = 0;
  const auto s = enum_gpus->enum_physical_gpus(gpus, count);
  if (s != 0 || count == 0) return fail(fmt::format("未检测到显卡（状态 {}）", s));
  std::vector<NvDisplayEntry> out;
  for (std::uint32_t g = 0; g < std::min<std::uint32_t>(count, 64); ++g) {
    std::uint32_t n = 0;
    if (ids_fn->connected_display_ids(gpus[g], nullptr, n, 0) != 0) continue;
    std::uint32_t size = std::max<std::uint32_t>(n, 1);
    std::vector<nvdrv::DisplayIds> ids(size);
    if (ids_fn->connected_display_ids(gpus[g], ids.data(), size, 0) != 0 || size == 0) continue;
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(size, static_cast<std::uint32_t>(ids.size())); ++i) {
      if (ids[i].flags & nvdrv::kFlagMultiStreamRoot) continue;
      const auto index = static_cast<std::uint32_t>(out.size());
      out.push_back(
          {index, ids[i].display_id, fmt::format("显示器 {}", index + 1), (ids[i].flags & nvdrv::kFlagConnected) != 0});
    }
  }
  if (out.empty()) return fail("未检测到已连接的显示器（RandR 没有列出可用的输出）");
  return out;
}

Result<std::vector<CustomMode>> list_custom_modes(std::uint32_t display_id) {
  VARO_TRY(nvapi_initialize());
  auto d = VARO_TRY(obtain(nvdrv::fn::kEnumCustomDisplay));
  std::vector<CustomMode> out;
  for (std::uint32_t i = 0; i < 64; ++i) {
    nvdrv::CustomDisplay rec;
    if (d->enum_custom_display(display_id, i, rec) != 0) break;
    out.push_back({rec.width, rec.height, timing_refresh(rec.timing)});
  }
  return out;
}

Status check_timing(std::uint32_t request, const nvdrv::Timing& t) {
  if (t.h_visible == 0 || t.v_visible == 0 || t.h_total == 0 || t.v_total == 0 || t.pclk == 0)
    return fail("驱动返回了不完整的时序，已取消创建，请尝试其他刷新率或分辨率");
  if (t.h_total <= t.h_visible || t.v_total <= t.v_visible)
    return fail("驱动返回的时序无效（总像素未大于可见像素），已取消创建");
  if (t.pclk > 200000) return fail("驱动返回的像素时钟异常（超过 2GHz），已取消创建，请尝试更小的刷新率");
  const std::uint32_t hz = timing_refresh(t);
  const std::uint32_t lo = std::max<std::uint32_t>(request >= 2 ? request - 2 : 0, 1);
  const std::uint32_t hi =
      request > std::numeric_limits<std::uint32_t>::max() - 2 ? std::numeric_limits<std::uint32_t>::max() : request + 2;
  if (hz < lo || hz > hi)
    return fail(fmt::format("驱动生成的刷新率异常（{}Hz，期望约 {}Hz），已取消创建", hz, request));
  return {};
}

Result<std::string> create(std::uint32_t width, std::uint32_t height, std::uint32_t refresh) {
  if (width < 320 || width > 7680 || height < 240 || height > 4320) return fail("分辨率超出合理范围（320~7680）");
  const auto displays = VARO_TRY(list_displays());
  const auto target = target_display(displays);
  for (const auto& m : VARO_TRY(list_custom_modes(target.display_id)))
    if (m.width == width && m.height == height && (m.refresh == 0 || m.refresh == refresh))
      return std::string("该分辨率选项已存在");
  auto try_fn = VARO_TRY(obtain(nvdrv::fn::kTryCustomDisplay));
  auto save_fn = VARO_TRY(obtain(nvdrv::fn::kSaveCustomDisplay));
  auto revert_fn = VARO_TRY(obtain(nvdrv::fn::kRevertCustomDisplayTrial));
  nvdrv::CustomDisplay rec;
  rec.width = width;
  rec.height = height;
  {
    VARO_TRY(nvapi_initialize());
    auto timing_fn = VARO_TRY(obtain(nvdrv::fn::kGetTiming));
    nvdrv::TimingInput in;
    in.width = width;
    in.height = height;
    in.rr = static_cast<float>(refresh);
    in.flag = {0, 0, 1};
    in.type = nvdrv::kTimingTypeCvtRb;
    if (const auto s = timing_fn->get_timing(target.display_id, in, rec.timing); s != 0)
      return fail(fmt::format("驱动无法生成 {}×{}@{}Hz 的 CVT-RB 时序（状态 {}）", width, height, refresh, s));
  }
  VARO_TRY(check_timing(refresh, rec.timing));
  std::uint32_t id = target.display_id;
  if (const auto s = try_fn->try_custom_display(&id, 1, rec); s != 0)
    return fail(fmt::format("创建失败（驱动状态 {}）：{}", s, try_hint(s)));
  TrialGuard guard(*revert_fn, id);
  const auto saved = save_fn->save_custom_display(&id, 1, 1, 1);
  const auto reverted = guard.revert();
  if (saved == 0 && reverted == 0)
    return fmt::format("已创建 {}×{}@{}Hz 选项，当前显示模式已恢复\n游戏内「显示设置 → 分辨率」中即可切换", width,
                       height, refresh);
  if (saved == 0)
    return fail(
        fmt::format("分辨率选项已保存，但恢复当前显示模式失败（状态 {}）；请立即在系统显示设置中恢复原模式", reverted));
  if (reverted == 0) return fail(fmt::format("保存自定义分辨率失败（状态 {}），当前显示模式已恢复", saved));
  return fail(fmt::format("保存自定义分辨率失败（状态 {}），且恢复当前显示模式失败（状态 {}）", saved, reverted));
}

Result<std::string> remove(std::uint32_t width, std::uint32_t height, std::uint32_t refresh) {
  const auto displays = VARO_TRY(list_displays());
  const auto target = target_display(displays);
  auto enum_fn = VARO_TRY(obtain(nvdrv::fn::kEnumCustomDisplay));
  auto delete_fn = VARO_TRY(obtain(nvdrv::fn::kDeleteCustomDisplay));
  std::optional<nvdrv::CustomDisplay> match;
  for (std::uint32_t i = 0; i < 64 && !match; ++i) {
    nvdrv::CustomDisplay rec;
    if (enum_fn->enum_custom_display(target.display_id, i, rec) != 0) break;
    if (rec.width != width || rec.height != height) continue;
    if (refresh == 0 || (rec.timing.h_total != 0 && rec.timing.v_total != 0 && timing_refresh(rec.timing) == refresh))
      match = rec;
  }
  if (!match) return fail("未找到该自定义分辨率");
  match->version = nvdrv::kCustomDisplayVersion;
  match->hw_mode_set_only = false;
  std::uint32_t id = target.display_id;
  if (const auto s = delete_fn->delete_custom_display(&id, 1, *match); s != 0)
    return fail(
        fmt::format("删除 {}×{}@{}Hz 失败（驱动状态 {}）。若该模式正在被系统或游戏使用，请先切换到其他分辨率后重试",
                    width, height, refresh, s));
  return fmt::format("已删除 {}×{}", width, height);
}

ojson status() {
  ojson out = ojson::object();
  auto displays = list_displays();
  if (!displays) {
    out["available"] = false;
    out["error"] = displays.error();
    out["displays"] = ojson::array();
    out["custom_resolutions"] = ojson::array();
    out["max_refresh_by_display"] = ojson::array();
    out["max_refresh"] = 0;
    return out;
  }
  out["available"] = true;
  out["error"] = nullptr;
  ojson list = ojson::array();
  for (const auto& d : *displays) {
    ojson e = ojson::object();
    e["index"] = d.index;
    e["display_id"] = d.display_id;
    e["name"] = d.name;
    e["connected"] = d.connected;
    list.push_back(std::move(e));
  }
  out["displays"] = std::move(list);
  ojson modes = ojson::array();
  if (auto m = list_custom_modes(target_display(*displays).display_id))
    for (const auto& c : *m) modes.push_back(ojson::array({c.width, c.height, c.refresh}));
  out["custom_resolutions"] = std::move(modes);
  auto rates = nvdrv::on_x_session<std::vector<std::uint32_t>>(
      [](platform::x11::Connection& c) -> Result<std::vector<std::uint32_t>> {
        return platform::x11::max_refresh_by_display(c, 30);
      });
  const std::vector<std::uint32_t> by_display = rates ? *rates : std::vector<std::uint32_t>{};
  out["max_refresh_by_display"] = by_display;
  out["max_refresh"] = by_display.empty() ? 0u : *std::max_element(by_display.begin(), by_display.end());
  return out;
}

#ifdef VARO_TEST_BUILD
void reset_for_tests() {
  std::lock_guard lk(g_cell_mu);
  g_cell.reset();
  g_initialised = false;
}
#endif

}  // namespace varo::nv_custom_res
