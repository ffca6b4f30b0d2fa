#include "crosshair/commands.hpp"

#include <fmt/format.h>

#include "core/error_detail.hpp"
#include "core/ignore.hpp"
#include "core/test_seams.hpp"
#include "crosshair/foreground.hpp"
#include "crosshair/image_import.hpp"
#include "crosshair/lifecycle.hpp"
#include "crosshair/overlay.hpp"
#include "crosshair/per_game.hpp"
#include "crosshair/share_code.hpp"
#include "platform/shell.hpp"

namespace varo::crosshair {

namespace {

using commands::Args;
using commands::CallContext;

json opt_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

std::optional<std::string> field(const Guarded<std::optional<std::string>>& g) {
  return g.get().value_or(std::nullopt);
}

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
  ignore_failure(emit_config(app, kOverlayLabel, overlay_config(state, *copy)), "crosshair",
                 "the overlay reads the whole setting again at its next change");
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

Result<CrosshairConfig> config_copy(CrosshairState& state) {
  auto copy = state.config.get();
  if (!copy) return fail("准星配置锁不可用");
  return std::move(*copy);
}

Result<json> applied(commands::AppHandle& app, CrosshairState& state, CrosshairConfig config) {
  auto done = VARO_TRY(apply_config(app, state, std::move(config)));
  return to_json(done);
}

Result<json> save_config(commands::AppHandle& app, CrosshairState& state, const json& sent) {
  auto config = read_config_value(sent);
  if (!config) return fail(commands::invalid_args("config", "crosshair_save_config", config.error()));
  return applied(app, state, std::move(*config));
}

Result<json> export_code(CrosshairState& state, const std::string& id) {
  auto copy = VARO_TRY(config_copy(state));
  return json(VARO_TRY(export_preset_code(copy, id)));
}

Result<json> import_code(commands::AppHandle& app, CrosshairState& state, const std::string& code) {
  auto copy = VARO_TRY(config_copy(state));
  VARO_TRY(import_code_into(copy, code, test_seams::unix_ms()));
  return applied(app, state, std::move(copy));
}

Result<json> reset_preset(commands::AppHandle& app, CrosshairState& state, const std::string& id) {
  auto copy = VARO_TRY(config_copy(state));
  VARO_TRY(reset_builtin_preset(copy, id));
  return applied(app, state, std::move(copy));
}

Result<json> per_game_save(commands::AppHandle& app, CrosshairState& state, const std::string& exe) {
  const std::string key = VARO_TRY(per_game_key(exe));
  auto copy = VARO_TRY(config_copy(state));
  // What the watcher last saw, else the monitor asked now, else unknown.
  std::optional<std::string> resolution = field(state.resolution);
  if (!resolution && state.desktop) resolution = primary_resolution(*state.desktop);
  PerGameEntry entry{copy.activePresetId, copy.offsetX, copy.offsetY, resolution.value_or(""), false};
  if (auto it = copy.perGame.find(key); it != copy.perGame.end()) entry.gameOnly = it->second.gameOnly;
  copy.perGame[key] = std::move(entry);
  return applied(app, state, std::move(copy));
}

Result<json> per_game_remove(commands::AppHandle& app, CrosshairState& state, const std::string& exe) {
  auto copy = VARO_TRY(config_copy(state));
  // A name the key rule refuses removes nothing; the configuration is applied all the same.
  if (auto key = per_game_key(exe)) copy.perGame.erase(*key);
  return applied(app, state, std::move(copy));
}

Result<json> processes(std::shared_ptr<Desktop> desktop) {
  try {
    const ProcessList list = list_processes(desktop.get());
    return json{{"apps", list.apps}, {"background", list.background}};
  } catch (const std::exception& e) {
    return fail(text::with_detail("进程枚举任务执行失败", e.what()));
  }
}

// The async rows below change the configuration through apply_config, which waits on window
// requests the event loop carries out: their bodies run on the blocking pool.
template <class F>
void bind_on_pool(commands::CommandRegistry& registry, const char* name, F body) {
  registry.bind_async(name, [name, body](CallContext ctx, Args args) -> runtime::Task<Result<json>> {
    auto state = std::static_pointer_cast<CrosshairState>(ctx.state);
    auto* app = ctx.app;
    auto work = [app, state, body, args = std::move(args)] { return body(*app, *state, args); };
    co_return co_await runtime::blocking_flat(name, std::move(work));
  });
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
  // The picture is read and hashed where the row says (synchronously), but off the dispatcher's
  // own thread, so a slow disk never holds the other commands.
  registry.bind_blocking("crosshair_import_image", [](CallContext&, const Args& args) -> Result<json> {
    return json(VARO_TRY(import_image(args.text("path"))));
  });
  bind_on_pool(registry, "crosshair_save_config",
               [](commands::AppHandle& app, CrosshairState& state, const Args& args) {
                 return save_config(app, state, args.value("config"));
               });
  bind_on_pool(registry, "crosshair_export_code", [](commands::AppHandle&, CrosshairState& state, const Args& args) {
    return export_code(state, args.text("id"));
  });
  bind_on_pool(registry, "crosshair_import_code",
               [](commands::AppHandle& app, CrosshairState& state, const Args& args) {
                 return import_code(app, state, args.text("code"));
               });
  bind_on_pool(registry, "crosshair_reset_preset",
               [](commands::AppHandle& app, CrosshairState& state, const Args& args) {
                 return reset_preset(app, state, args.text("id"));
               });
  bind_on_pool(registry, "crosshair_per_game_save",
               [](commands::AppHandle& app, CrosshairState& state, const Args& args) {
                 return per_game_save(app, state, args.text("exe"));
               });
  bind_on_pool(registry, "crosshair_per_game_remove",
               [](commands::AppHandle& app, CrosshairState& state, const Args& args) {
                 return per_game_remove(app, state, args.text("exe"));
               });
  registry.bind_async("crosshair_list_processes", [](CallContext, Args) -> runtime::Task<Result<json>> {
    // A display connection of its own: the walk over every window runs beside the foreground
    // watcher's, which keeps its connection to itself.
    co_return co_await runtime::blocking_flat("进程枚举", [] { return processes(open_desktop()); });
  });
}

}  // namespace varo::crosshair
