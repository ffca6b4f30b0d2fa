#include "display/commands.hpp"

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "display/autoswitch.hpp"
#include "display/custom_res.hpp"
#include "display/displays.hpp"
#include "display/filter.hpp"
#include "display/foreground.hpp"
#include "display/nvidia.hpp"

namespace varo::display {

namespace {

using commands::Args;
using commands::CallContext;
using commands::json;
namespace cf = color_filter;

// Blocking work on the pool; work that ends abnormally answers "{failure}：{why}". The body is a
// named local before it is awaited (GCC 12 frees a lambda built inside co_await twice).
template <class F>
runtime::Task<Result<json>> off_thread(std::string failure, F body) {
  auto guarded = [body = std::move(body), failure]() mutable -> Result<json> {
    try {
      return body();
    } catch (...) {
      return fail(fmt::format("{}：{}", failure, runtime::detail::describe(std::current_exception())));
    }
  };
  co_return co_await runtime::blocking_flat(failure, std::move(guarded));
}

json filter_status_json() {
  json out = json::object();
  const auto monitors = cf::desktop_displays();
  const auto hdr = cf::advanced_color_status();
  auto nv = cf::nvidia_displays();
  out["nvidia_dvc"] = static_cast<bool>(nv);
  out["error"] = nv ? json(nullptr) : json(nv.error());
  json list = json::array();
  for (const auto& m : monitors) {
    bool on_nvidia = false;
    if (nv)
      for (const auto& d : *nv) on_nvidia = on_nvidia || d.name == m;
    list.push_back(json{{"name", m}, {"nvidia", on_nvidia}});
  }
  out["monitors"] = std::move(list);
  out["dvc_range"] = nullptr;
  if (nv)
    if (auto info = cf::dvc_info(nv->front().handle))
      out["dvc_range"] = json::array({info->current_level, info->min_level, info->max_level, info->default_level});
  out["hdr_active"] =
      hdr.state == cf::AdvancedColorState::Unknown ? json(nullptr) : json(hdr.state == cf::AdvancedColorState::Active);
  out["hdr_displays"] = hdr.displays;
  return out;
}

json failed_status(const std::string& why) {
  json out = json::object();
  out["nvidia_dvc"] = false;
  out["error"] = "滤镜状态查询任务执行失败：" + why;
  out["monitors"] = json::array();
  out["dvc_range"] = nullptr;
  out["hdr_active"] = nullptr;
  out["hdr_displays"] = json::array();
  return out;
}

void log_nv(bool ok, const char* verb, std::uint32_t w, std::uint32_t h, std::uint32_t r, const std::string& text) {
  if (ok) applog::log("info", "nv_custom_res", fmt::format("自定义分辨率 {}×{}@{}Hz {}：{}", w, h, r, verb, text));
  else applog::log("error", "nv_custom_res", fmt::format("自定义分辨率 {}×{}@{}Hz {}失败：{}", w, h, r, verb, text));
}

}  // namespace

void register_commands(commands::CommandRegistry& registry) {
  registry.bind_async("filter_apply", [](CallContext ctx, Args args) -> runtime::Task<Result<json>> {
    auto params = cf::read_filter_params(args.value("params"));
    if (!params) co_return fail(commands::invalid_args("params", ctx.command, params.error()));
    auto body = [p = *params]() -> Result<json> { return json(VARO_TRY(cf::apply_filter(p))); };
    co_return co_await off_thread("滤镜应用任务执行失败", std::move(body));
  });
  registry.bind_async("filter_reset", [](CallContext, Args) -> runtime::Task<Result<json>> {
    auto body = []() -> Result<json> {
      VARO_TRY(cf::restore_baseline(true));
      return json(nullptr);
    };
    co_return co_await off_thread("滤镜恢复任务执行失败", std::move(body));
  });
  registry.bind_async("filter_status", [](CallContext, Args) -> runtime::Task<Result<json>> {
    auto body = []() -> Result<json> { return filter_status_json(); };
    auto r = co_await off_thread("滤镜状态查询任务执行失败", std::move(body));
    if (!r) {
      // The status never fails: a broken task reads as a machine that can do nothing.
      const std::string prefix = "滤镜状态查询任务执行失败：";
      std::string why = r.error();
      if (why.starts_with(prefix)) why = why.substr(prefix.size());
      co_return failed_status(why);
    }
    co_return r;
  });
  registry.bind_async("filter_autoswitch", [](CallContext ctx, Args args) -> runtime::Task<Result<json>> {
    auto config = cf::read_autoswitch_config(args.value("config"));
    if (!config) co_return fail(commands::invalid_args("config", ctx.command, config.error()));
    auto body = [c = std::move(*config)]() mutable -> Result<json> {
      VARO_TRY(cf::set_autoswitch(std::move(c)));
      return json(nullptr);
    };
    co_return co_await off_thread("自动切换配置任务执行失败", std::move(body));
  });
  registry.bind_async("filter_capture_foreground", [](CallContext, Args args) -> runtime::Task<Result<json>> {
    const unsigned delay = cf::capture_delay_ms(args.opt_u64("delayMs"));
    auto body = [delay]() -> Result<json> {
      // The wait lets the user bring the wanted program to the front; it is bounded by the clamp.
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      auto name = cf::foreground_process_name();
      return name ? json(*name) : json(nullptr);
    };
    co_return co_await off_thread("前台进程抓取任务执行失败", std::move(body));
  });
  registry.bind_async("filter_list_processes", [](CallContext, Args) -> runtime::Task<Result<json>> {
    auto body = []() -> Result<json> { return json(VARO_TRY(cf::list_window_processes())); };
    co_return co_await off_thread("进程枚举任务执行失败", std::move(body));
  });
  registry.bind_async("nv_status", [](CallContext, Args) -> runtime::Task<Result<json>> {
    auto body = []() -> Result<json> { return nv_custom_res::status(); };
    auto r = co_await off_thread("显示驱动状态查询任务执行失败", std::move(body));
    if (!r) {
      json out = json::object();
      out["available"] = false;
      out["error"] = r.error();
      out["displays"] = json::array();
      out["custom_resolutions"] = json::array();
      out["max_refresh_by_display"] = json::array();
      out["max_refresh"] = 0;
      co_return out;
    }
    co_return r;
  });
  registry.bind_async("nv_create_custom_resolution", [](CallContext, Args args) -> runtime::Task<Result<json>> {
    const auto w = static_cast<std::uint32_t>(args.u64("width")), h = static_cast<std::uint32_t>(args.u64("height")),
               rr = static_cast<std::uint32_t>(args.u64("refresh"));
    auto body = [w, h, rr]() -> Result<json> { return json(VARO_TRY(nv_custom_res::create(w, h, rr))); };
    auto r = co_await off_thread("创建任务执行失败", std::move(body));
    log_nv(static_cast<bool>(r), "创建", w, h, rr, r ? r->get<std::string>() : r.error());
    co_return r;
  });
  registry.bind_async("nv_delete_custom_resolution", [](CallContext, Args args) -> runtime::Task<Result<json>> {
    const auto w = static_cast<std::uint32_t>(args.u64("width")), h = static_cast<std::uint32_t>(args.u64("height")),
               rr = static_cast<std::uint32_t>(args.u64("refresh"));
    auto body = [w, h, rr]() -> Result<json> { return json(VARO_TRY(nv_custom_res::remove(w, h, rr))); };
    auto r = co_await off_thread("删除任务执行失败", std::move(body));
    log_nv(static_cast<bool>(r), "删除", w, h, rr, r ? r->get<std::string>() : r.error());
    co_return r;
  });
}

}  // namespace varo::display
