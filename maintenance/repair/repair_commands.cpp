#include "maintenance/repair/repair_commands.hpp"

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "maintenance/repair/game_file_fixes.hpp"
#include "maintenance/repair/open_fixes.hpp"
#include "maintenance/repair/runtime_check.hpp"

namespace varo::maintenance::repair {

namespace {

using commands::Args;
using commands::CallContext;
using commands::json;

// A body on the blocking pool; one that ends abnormally answers "后台任务执行失败：{why}". Bodies
// are named locals before they are awaited: GCC 12 frees a capturing lambda built inside a
// co_await expression twice.
template <class F>
runtime::Task<Result<json>> run_blocking(F body) {
  auto guarded = [body = std::move(body)]() -> Result<json> {
    try {
      return body();
    } catch (...) {
      return fail(fmt::format("后台任务执行失败：{}", runtime::detail::describe(std::current_exception())));
    }
  };
  co_return co_await runtime::blocking_flat("后台", std::move(guarded));
}

Result<json> answer(Result<fix_actions::FixResult> r) {
  if (!r) return fail(std::move(r).error());
  return fix_actions::to_json(*r);
}

template <auto Fn>
void bind_fix(commands::CommandRegistry& registry, const char* name) {
  registry.bind_async(name, [](CallContext, Args) -> runtime::Task<Result<json>> {
    auto body = [] { return answer(Fn()); };
    co_return co_await run_blocking(std::move(body));
  });
}

constexpr const char* kNoCounterpart[] = {
    "fix_open_mic_privacy", "fix_open_event_viewer",  "fix_open_firewall", "fix_run_eac_setup",
    "fix_run_eac_repair",   "fix_delete_eac_drivers", "fix_disable_ipv6",  "fix_network_reset",
};

}  // namespace

void register_commands(commands::CommandRegistry& registry) {
  registry.bind_async("runtime_repair_status", [](CallContext, Args) -> runtime::Task<Result<json>> {
    auto body = []() -> Result<json> { return runtime_repair::to_json(runtime_repair::detect()); };
    // A worker that ends abnormally answers "检测任务失败：{why}".
    co_return co_await runtime::blocking_flat("检测", std::move(body));
  });
  registry.bind_async("runtime_repair_install", [](CallContext, Args args) -> runtime::Task<Result<json>> {
    auto ids = args.texts("ids");
    auto body = [ids = std::move(ids)] { return runtime_repair::install(ids); };
    co_return co_await runtime::blocking_flat("复检", std::move(body));
  });
  bind_fix<fix_actions::open_sound_settings>(registry, "fix_open_sound_settings");
  bind_fix<fix_actions::open_ea_ban_page>(registry, "fix_open_ea_ban_page");
  bind_fix<fix_actions::delete_videoconfig>(registry, "fix_delete_videoconfig");
  bind_fix<fix_actions::delete_settings_cfg>(registry, "fix_delete_settings_cfg");
  bind_fix<fix_actions::delete_config_files>(registry, "fix_delete_config_files");
  bind_fix<fix_actions::delete_profile>(registry, "fix_delete_profile");
  for (const char* name : kNoCounterpart)
    registry.bind_async(name, [](CallContext ctx, Args) -> runtime::Task<Result<json>> {
      co_return fix_actions::to_json(fix_actions::no_counterpart(ctx.command));
    });
}

}  // namespace varo::maintenance::repair
