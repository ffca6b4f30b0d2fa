#include "display/nvidia.hpp"

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "display/displays.hpp"

namespace varo::color_filter {

namespace nvdrv = platform::nvdrv;

namespace {

std::mutex g_cell_mu;
std::shared_ptr<nvdrv::Driver> g_cell;  // set once by the first successful load
std::atomic<bool> g_initialised{false};

Result<std::shared_ptr<nvdrv::Driver>> obtain(std::uint32_t id) {
  auto d = VARO_TRY(nvapi_query_interface());
  if (!d->offers(id)) return fail(missing_function_text(id));
  return d;
}

}  // namespace

std::string loader_text(const std::string& reason) { return fmt::format("显示驱动的 RandR 接口不可用：{}", reason); }

std::string missing_function_text(std::uint32_t id) {
  return fmt::format("显示驱动接口缺少所需功能（序号 0x{:X}）", id);
}

std::int32_t vibrance_level(const DvcInfo& info, std::int32_t v) {
  if (v == 0) return info.default_level;
  const std::int32_t span = v > 0 ? info.max_level - info.default_level : info.default_level - info.min_level;
  return info.default_level + (v * span) / 100;
}

Result<std::shared_ptr<nvdrv::Driver>> nvapi_query_interface() {
  {
    std::lock_guard lk(g_cell_mu);
    if (g_cell) return g_cell;
  }
  // Not remembered when it fails: a driver that appears later is found without a restart.
  auto loaded = nvdrv::load_colour_driver();
  if (!loaded) return fail(loader_text(loaded.error()));
  std::lock_guard lk(g_cell_mu);
  if (!g_cell) g_cell = *loaded;
  return g_cell;
}

Status nvapi_initialize() {
  if (g_initialised.load()) return {};
  auto d = VARO_TRY(obtain(nvdrv::fn::kInitialize));
  const auto status = d->initialize();
  if (status != 0) return fail(fmt::format("显示驱动接口初始化失败（状态 {}）", status));
  g_initialised = true;
  return {};
}

Result<std::vector<NvDisplay>> nvidia_displays() {
  VARO_TRY(nvapi_initialize());
  auto d = VARO_TRY(obtain(nvdrv::fn::kEnumPhysicalGpus));
  std::array<nvdrv::Handle, 64> gpus{};
  std::uint32_t count = 0;
  const auto status = d->enum_physical_gpus(gpus, count);
  if (status != 0 || count == 0) return fail(fmt::format("未检测到显卡（状态 {}）", status));
  std::vector<NvDisplay> out;
  for (const auto& name : desktop_displays()) {
    if (name.find('\0') != std::string::npos) continue;
    auto f = obtain(nvdrv::fn::kAssociatedDisplayHandle);
    if (!f) continue;
    nvdrv::Handle h = 0;
    if ((*f)->associated_display_handle(name, h) == 0) out.push_back({name, h});
  }
  if (out.empty()) return fail("没有活动显示器提供 RandR 颜色矩阵（CTM）");
  return out;
}

Result<DvcInfo> dvc_info(nvdrv::Handle display) {
  VARO_TRY(nvapi_initialize());
  auto d = VARO_TRY(obtain(nvdrv::fn::kGetDvcInfoEx));
  nvdrv::DvcInfoEx info;
  const auto status = d->get_dvc_info(display, 0, info);
  if (status != 0) return fail(fmt::format("读取数字震动信息失败（状态 {}）", status));
  return DvcInfo{info.current_level, info.min_level, info.max_level, info.default_level};
}

Status set_dvc_level(nvdrv::Handle display, std::int32_t level) {
  VARO_TRY(nvapi_initialize());
  auto d = VARO_TRY(obtain(nvdrv::fn::kSetDvcLevelEx));
  nvdrv::DvcInfoEx info;
  info.current_level = level;
  const auto status = d->set_dvc_level(display, 0, info);
  if (status != 0) return fail(fmt::format("设置数字震动失败（状态 {}）", status));
  return {};
}

#ifdef VARO_TEST_BUILD
void reset_nvapi_for_tests() {
  std::lock_guard lk(g_cell_mu);
  g_cell.reset();
  g_initialised = false;
}
#endif

}  // namespace varo::color_filter
