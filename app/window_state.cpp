#include "app/window_state.hpp"

#include "platform/shell.hpp"

namespace varo::app {

namespace window_state {
bool main_window_engaged(commands::AppHandle& app) {
  auto* sh = app.shell();
  if (!sh || !sh->has_window("main")) return true;
  auto visible = sh->is_visible("main");
  auto minimized = sh->is_minimized("main");
  return visible.value_or(true) && !minimized.value_or(false);
}
}  // namespace window_state

void register_window_commands(commands::CommandRegistry& registry) {
  registry.bind_sync("app_window_engaged",
                     [](commands::CallContext& ctx, const commands::Args&) -> Result<commands::json> {
                       return commands::json(ctx.app ? window_state::main_window_engaged(*ctx.app) : true);
                     });
}

}  // namespace varo::app
