#include "launcher/commands.hpp"

namespace varo::launcher {

namespace {

using commands::Mode;

// The rows of the command table this feature serves, in the table's order.
const commands::CommandRow kRows[] = {
    // Game launcher
    {"apply_and_launch", Mode::Async,
     "platform:text; argLines:[text]; managedCfg:text; confirmExternalOptions:bool; reviewFingerprint:text"},
    {"apply_launch_plan", Mode::Async,
     "platform:text; argLines:[text]; managedCfg:text; confirmExternalOptions:bool; reviewFingerprint:text"},
    {"launch_only", Mode::Async, "platform:text; options:text?"},
    {"check_launch_live_state", Mode::Async, "platform:text"},
    {"inspect_launch_target", Mode::Async, "platform:text; argLines:[text]; managedCfg:text"},
    {"detect_platforms_cmd", Mode::Sync, ""},
    {"game_running", Mode::Sync, ""},
    {"steam_running", Mode::Sync, ""},
    {"set_ea_game_path", Mode::Sync, "gamePath:text"},
    {"list_launch_snapshots", Mode::Sync, "platform:text"},
    {"restore_launch_snapshot", Mode::Sync, "snapshotId:text"},
    {"launch_steam_client", Mode::Async, ""},
    {"quit_steam", Mode::Async, ""},
};

}  // namespace

std::span<const commands::CommandRow> command_rows() { return kRows; }

}  // namespace varo::launcher
