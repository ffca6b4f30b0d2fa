#include "matches/commands.hpp"

namespace varo::matches {

namespace {

using commands::Mode;

// The rows of the command table this feature serves, in the table's order.
const commands::CommandRow kRows[] = {
    // Match recognition
    {"matches_list", Mode::Sync, ""},
    {"matches_status", Mode::Sync, "", "MatchCaptureState", "capture"},
    {"matches_set_enabled", Mode::Sync, "enabled:bool", "MatchCaptureState", "capture"},
    {"matches_import_screenshot", Mode::Sync, "path:text"},
    {"matches_update_record", Mode::Sync, "id:text; patch:MatchPatch"},
    {"matches_evidence", Mode::Sync, "id:text"},
    {"matches_evidence_thumb", Mode::Async, "id:text"},
};

}  // namespace

std::span<const commands::CommandRow> command_rows() { return kRows; }

}  // namespace varo::matches
