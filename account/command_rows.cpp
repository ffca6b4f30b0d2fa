#include "account/commands.hpp"

namespace varo::account {

namespace {

using commands::Mode;

// The rows of the command table this feature serves, in the table's order.
const commands::CommandRow kRows[] = {
    // Account and cloud sync
    {"account_local_state", Mode::Sync, ""},
    {"account_stored_email", Mode::Sync, ""},
    {"settings_synced_files", Mode::Sync, ""},
    {"cloud_identity_hash", Mode::Sync, "player:text; platform:text"},
    {"account_login", Mode::Async, "email:text; password:text"},
    {"account_logout", Mode::Async, ""},
    {"account_register", Mode::Async, "email:text; code:text; password:text"},
    {"account_request_code", Mode::Async, "email:text"},
    {"account_password_reset_request", Mode::Async, "email:text"},
    {"account_password_reset", Mode::Async, "email:text; code:text; password:text"},
    {"account_set_avatar", Mode::Async, "avatar:text"},
    {"account_state", Mode::Async, ""},
    {"settings_push", Mode::Async, "local:object; baseRevision:int; expectedEmail:text"},
    {"settings_pull", Mode::Async, "applyFiles:bool; expectedEmail:text"},
    {"cos_snapshots_push", Mode::Async, "hash:text; player:text; platform:text; snapshots:[object]"},
    {"cos_snapshots_pull", Mode::Async, "hash:text; player:text; platform:text"},
};

}  // namespace

std::span<const commands::CommandRow> command_rows() { return kRows; }

}  // namespace varo::account
