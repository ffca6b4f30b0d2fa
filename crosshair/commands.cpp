#include "crosshair/commands.hpp"

#include "crosshair/foreground.hpp"
#include "crosshair/runtime.hpp"
#include "platform/shell.hpp"

namespace varo::crosshair {

namespace {

using commands::Args;
using commands::CallContext;

json opt_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

std::optional<std::string> field(const Guarded<std::optional<std::string>>& g) { return g.get().value_or(std::nullopt); }

Result<json> get_config(CallContext& ctx, const Args&) {
  auto& state = ctx.state_as<CrosshairState>();
  auto copy = state.config.get();
  if (!copy) return fail("准星配置锁不可用");
  return to_json(*copy);
}

Result<json> status(CallContext& ctx, const Args&) {
  auto& state = ctx.state_as<CrosshairState>();
  shell::Shell* sh = ctx.app ? ctx.app->shell() : nullptr;
  json monitor = nullptr;
  if (state.desktop)
    if (auto m = state.desktop->primary_monitor(); m && *m) monitor = (*m)->name;
  const auto error = hotkey_error(state);
  return json{{"running", sh != nullptr && sh->has_window(kOverlayLabel)},
              {"monitor", std::move(monitor)},
              {"hotkeyError", opt_json(error)}};
}

Result<json> foreground_app(CallContext& ctx, const Args&) {
  auto& state = ctx.state_as<CrosshairState>();
  return json{{"exe", opt_json(field(state.foreground_exe))},
              {"rawExe", opt_json(field(state.raw_foreground_exe))},
              {"resolution", opt_json(field(state.resolution))}};
}

Result<json> overlay_ready(commands::AppHandle& app, CrosshairState& state) {
  state.overlay_ready = true;
  auto copy = state.config.get();
  if (!copy) return json(nullptr);
  sync_overlay_visibility(app, state, *copy, field(state.foreground_exe));
  (void)emit_config(app, kOverlayLabel, overlay_config(state, *copy));
  reshape_overlay(app);
  return json(nullptr);
}

Result<json> set_enabled(commands::AppHandle& app, CrosshairState& state, bool enabled) {
  auto copy = state.config.get();
  if (!copy) return fail("准星配置锁不可用");
  copy->enabled = enabled;
  auto applied = VARO_TRY(apply_config(app, state, std::move(*copy)));
  return to_json(applied);
}

}  // namespace

void register_commands(commands::CommandRegistry& registry) {
  registry.bind_sync("crosshair_get_config", get_config);
  registry.bind_sync("crosshair_status", status);
  registry.bind_sync("crosshair_foreground_app", foreground_app);
  // Both wait on window requests the event loop carries out: off the runtime's own threads.
  registry.bind_async("crosshair_overlay_ready", [](CallContext ctx, Args) -> runtime::Task<Result<json>> {
    auto state = std::static_pointer_cast<CrosshairState>(ctx.state);
    auto* app = ctx.app;
    auto work = [app, state] { return overlay_ready(*app, *state); };
    co_return co_await runtime::blocking_flat("crosshair_overlay_ready", std::move(work));
  });
  registry.bind_async("crosshair_set_enabled", [](CallContext ctx, Args args) -> runtime::Task<Result<json>> {
    auto state = std::static_pointer_cast<CrosshairState>(ctx.state);
    auto* app = ctx.app;
    const bool enabled = args.boolean("enabled");
    auto work = [app, state, enabled] { return set_enabled(*app, *state, enabled); };
    co_return co_await runtime::blocking_flat("crosshair_set_enabled", std::move(work));
  });
}

}  // namespace varo::crosshair
