#include "crosshair/commands.hpp"

namespace varo::crosshair {

namespace {

using commands::Mode;

// The rows of the command table this feature serves, in the table's order.
const commands::CommandRow kRows[] = {
    // Crosshair overlay
    {"crosshair_get_config", Mode::Sync, "", "CrosshairState", "state"},
    {"crosshair_status", Mode::Sync, "", "CrosshairState", "state"},
    {"crosshair_import_image", Mode::Sync, "path:text"},
    {"crosshair_foreground_app", Mode::Sync, "", "CrosshairState", "state"},
    {"crosshair_import_code", Mode::Async, "code:text", "CrosshairState", "state"},
    {"crosshair_export_code", Mode::Async, "id:text", "CrosshairState", "state"},
    {"crosshair_reset_preset", Mode::Async, "id:text", "CrosshairState", "state"},
    {"crosshair_list_processes", Mode::Async, ""},
    {"crosshair_per_game_remove", Mode::Async, "exe:text", "CrosshairState", "state"},
    {"crosshair_per_game_save", Mode::Async, "exe:text", "CrosshairState", "state"},
    {"crosshair_overlay_ready", Mode::Async, "", "CrosshairState", "state"},
    {"crosshair_set_enabled", Mode::Async, "enabled:bool", "CrosshairState", "state"},
    {"crosshair_save_config", Mode::Async, "config:CrosshairConfig", "CrosshairState", "state"},
};

}  // namespace

std::span<const commands::CommandRow> command_rows() { return kRows; }

}  // namespace varo::crosshair
