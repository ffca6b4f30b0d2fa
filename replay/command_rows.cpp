#include "replay/commands.hpp"

namespace varo::replay {

namespace {

using ::varo::commands::Mode;

// The rows of the command table this feature serves, in the table's order.
const ::varo::commands::CommandRow kRows[] = {
    // Replay buffer
    {"replay_settings_get", Mode::Sync, ""},
    {"replay_settings_save", Mode::Sync, "settings:ReplaySettings"},
    {"replay_status", Mode::Sync, "", "ReplayState", "state"},
    {"replay_open_dir", Mode::Sync, "", "ReplayState", "state"},
    {"replay_resolved_dir", Mode::Sync, ""},
    {"replay_recent", Mode::Sync, "", "ReplayState", "state"},
    {"replay_recorder_busy", Mode::Sync, "", "RecorderState", "recorder"},
    {"replay_start", Mode::Async, "", "ReplayState", "state"},
    {"replay_stop", Mode::Async, "", "ReplayState", "state"},
    {"replay_save_now", Mode::Async, "", "ReplayState", "state"},
};

}  // namespace

std::span<const ::varo::commands::CommandRow> command_rows() { return kRows; }

}  // namespace varo::replay
