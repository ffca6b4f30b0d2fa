#include "performance/commands.hpp"

namespace varo::performance {

namespace {

using commands::Mode;

// The rows of the command table this feature serves, in the table's order.
const commands::CommandRow kRows[] = {
    // Performance planner and transactions
    {"performance_preview", Mode::Async, "mode:text; selectedCapabilities:[text]?; backgroundPids:[u32]?"},
    {"performance_apply", Mode::Async,
     "planId:text; confirmed:bool; selectedCapabilities:[text]?; backgroundPids:[u32]?"},
    {"performance_restore", Mode::Async, "confirmed:bool"},
    {"performance_recover", Mode::Async, "confirmed:bool"},
    {"performance_status", Mode::Async, ""},
    {"performance_audit", Mode::Async, ""},
    {"performance_capabilities", Mode::Sync, ""},
    {"performance_diagnostics", Mode::Async, ""},
    {"performance_background_processes", Mode::Async, ""},
    // Automatic game mode, diagnostics and elevated helper
    {"auto_game_mode_status", Mode::Async, ""},
    {"auto_game_mode_set_config", Mode::Async, "enabled:bool; whitelist:[text]?; optimizeMode:text?"},
    {"auto_game_mode_config", Mode::Async, ""},
};

}  // namespace

std::span<const commands::CommandRow> command_rows() { return kRows; }

}  // namespace varo::performance
