#include "maintenance/commands.hpp"

namespace varo::maintenance {

namespace {

using commands::Mode;

// The rows of the command table this feature serves, in the table's order.
const commands::CommandRow kRows[] = {
    // Maintenance and updates
    {"is_updater_build", Mode::Sync, ""},
    {"spawn_update_watchdog", Mode::Sync, ""},
    {"cancel_update_watchdog", Mode::Sync, ""},
    {"updater_pending_status", Mode::Sync, ""},
    {"notify_update_ready", Mode::Sync, "version:text"},
    {"updater_download_busy", Mode::Sync, ""},
    {"updater_background_download", Mode::Async, "onProgress:channel"},
    {"updater_install_pending", Mode::Async, ""},
    {"log_upload_state", Mode::Sync, ""},
    {"set_log_upload_enabled", Mode::Sync, "enabled:bool"},
    {"upload_log_now", Mode::Async, ""},
    {"runtime_repair_status", Mode::Async, ""},
    {"runtime_repair_install", Mode::Async, "ids:[text]"},
    {"fix_open_sound_settings", Mode::Async, ""},
    {"fix_open_mic_privacy", Mode::Async, ""},
    {"fix_open_ea_ban_page", Mode::Async, ""},
    {"fix_open_event_viewer", Mode::Async, ""},
    {"fix_open_firewall", Mode::Async, ""},
    {"fix_run_eac_setup", Mode::Async, ""},
    {"fix_run_eac_repair", Mode::Async, ""},
    {"fix_delete_eac_drivers", Mode::Async, ""},
    {"fix_disable_ipv6", Mode::Async, ""},
    {"fix_network_reset", Mode::Async, ""},
    {"fix_delete_profile", Mode::Async, ""},
    {"fix_delete_config_files", Mode::Async, ""},
    {"fix_delete_settings_cfg", Mode::Async, ""},
    {"fix_delete_videoconfig", Mode::Async, ""},
};

}  // namespace

std::span<const commands::CommandRow> command_rows() { return kRows; }

}  // namespace varo::maintenance
