#include "app/command_table.hpp"

#include <fmt/format.h>

#include "core/shutdown.hpp"
#include "core/test_seams.hpp"
#include "core/text.hpp"

#include "account/commands.hpp"
#include "account/session_store.hpp"
#include "app/core_commands.hpp"
#include "app/system_commands.hpp"
#include "app/window_state.hpp"
#include "crosshair/commands.hpp"
#include "display/commands.hpp"
#include "esports/commands.hpp"
#include "gamecfg/commands.hpp"
#include "launcher/commands.hpp"
#include "liveapi/commands.hpp"
#include "maintenance/commands.hpp"
#include "matches/commands.hpp"
#include "matches/store.hpp"
#include "net/commands.hpp"
#include "news/commands.hpp"
#include "performance/commands.hpp"
#include "recorder/commands.hpp"
#include "replay/commands.hpp"
#include "share/commands.hpp"
#include "streams/commands.hpp"
#include "ui/commands.hpp"

namespace varo::app {

using commands::Mode;

namespace {

// The application core's own rows; every feature folder keeps its rows beside its code.
const commands::CommandRow kAppRows[] = {
    // Application core
    {"app_window_engaged", Mode::Sync, ""},
    {"autostart_status", Mode::Async, ""},
    {"autostart_set", Mode::Async, "enabled:bool; silent:bool"},
    {"clipboard_write_text", Mode::Async, "text:text"},
    {"get_custom_proxy", Mode::Sync, ""},
    {"set_custom_proxy", Mode::Sync, "proxy:text"},
    {"logs_info", Mode::Sync, ""},
    {"logs_open_dir", Mode::Sync, ""},
    {"logs_tail", Mode::Sync, "maxBytes:u64?"},
    {"read_text_file", Mode::Async, "path:text"},
    {"save_text_file", Mode::Async, "path:text; content:text"},
    {"save_binary_file", Mode::Async, "path:text; data:bytes"},
    {"watchdog_state", Mode::Sync, ""},
    {"set_watchdog_enabled", Mode::Sync, "enabled:bool"},
};
}  // namespace

void declare_command_table(commands::CommandRegistry& registry) {
  // The table's order: the application core first, then each feature's rows.
  const std::span<const commands::CommandRow> parts[] = {
      kAppRows,
      share::command_rows(),
      recorder::command_rows(),
      replay::command_rows(),
      matches::command_rows(),
      liveapi::command_rows(),
      performance::command_rows(),
      crosshair::command_rows(),
      gamecfg::command_rows(),
      display::command_rows(),
      launcher::command_rows(),
      streams::command_rows(),
      news::command_rows(),
      esports::command_rows(),
      account::command_rows(),
      maintenance::command_rows(),
  };
  for (const auto& rows : parts) commands::declare_rows(registry, rows);
}

void register_all_commands(commands::CommandRegistry& registry) {
  declare_command_table(registry);
  register_core_commands(registry);
  net::register_commands(registry);
  register_system_commands(registry);
  register_window_commands(registry);
  share::register_commands(registry);
  recorder::register_commands(registry);
  replay::register_commands(registry);
  matches::register_commands(registry);
  // The match store stamps records with the signed-in account; it reads it through this hand-over
  // because features never include each other.
  matches::store::set_account_reader([] {
    auto state = account::state_at(account::session_snapshot(), static_cast<std::int64_t>(test_seams::unix_secs()));
    return matches::store::AccountView{state.signedIn, state.userId, state.email};
  });
  liveapi::register_commands(registry);
  performance::register_commands(registry);
  crosshair::register_commands(registry);
  gamecfg::register_commands(registry);
  display::register_commands(registry);
  launcher::register_commands(registry);
  streams::register_commands(registry);
  news::register_commands(registry);
  esports::register_commands(registry);
  account::register_commands(registry);
  maintenance::register_commands(registry);
  ui::register_commands(registry);
}

std::string describe_table(const commands::CommandRegistry& registry) {
  std::string out;
  for (const auto& d : registry.all()) {
    std::string args;
    for (const auto& a : d.args) {
      if (!args.empty()) args += "; ";
      args += commands::arg_notation(a);
    }
    out += fmt::format("{}\t{}\t{}\t{}\n", d.name, d.mode == Mode::Sync ? "sync" : "async", args.empty() ? "-" : args,
                       d.state_type.empty() ? "-" : d.state_type + "(" + d.state_param + ")");
  }
  return out;
}

}  // namespace varo::app
