#include "esports/commands.hpp"

namespace varo::esports {

namespace {

using commands::Mode;

// The rows of the command table this feature serves, in the table's order.
const commands::CommandRow kRows[] = {
    // Esports content
    {"algs_content_cached", Mode::Sync, ""},
    {"algs_content_sync", Mode::Async, ""},
    {"algs_calendar", Mode::Async, ""},
    {"algs_scoreboard", Mode::Async, "region:text?; league:text?; day:text?; split:text?"},
    {"algs_poi_draft", Mode::Async, ""},
    {"algs_champions", Mode::Async, "force:bool?"},
    // Esports tournament statistics
    {"algs_bracket", Mode::Async, "league:text?; split:text?; force:bool?"},
    {"algs_matrix", Mode::Async,
     "region:text?; league:text?; split:text?; stage:text?; day:text?; immutable:bool?; force:bool?"},
    {"algs_matrix_batch", Mode::Async, "queries:[MatrixQuery]; force:bool?"},
};

}  // namespace

std::span<const commands::CommandRow> command_rows() { return kRows; }

}  // namespace varo::esports
