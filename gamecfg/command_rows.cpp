#include "gamecfg/commands.hpp"

namespace varo::gamecfg {

namespace {

using commands::Mode;

// The rows of the command table this feature serves, in the table's order.
const commands::CommandRow kRows[] = {
    // Game configuration files
    {"read_profile_cfg", Mode::Async, ""},
    {"write_profile_cfg", Mode::Async, "patches:object"},
    {"restore_profile_cfg", Mode::Async, ""},
    {"profile_lock_enable", Mode::Async, "keys:object; readOnlyGuard:bool"},
    {"profile_lock_disable", Mode::Async, ""},
    {"profile_lock_status", Mode::Async, ""},
    {"profile_cfg_status", Mode::Async, ""},
    {"varo_save_path_status", Mode::Async, ""},
    {"varo_save_path_set", Mode::Async, "dir:text"},
    {"varo_save_path_clear", Mode::Async, ""},
    {"read_videoconfig", Mode::Async, ""},
    {"write_videoconfig", Mode::Async, "settings:object"},
    {"restore_videoconfig", Mode::Async, ""},
    {"videoconfig_status", Mode::Async, ""},
};

}  // namespace

std::span<const commands::CommandRow> command_rows() { return kRows; }

}  // namespace varo::gamecfg
