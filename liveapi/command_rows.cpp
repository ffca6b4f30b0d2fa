#include "liveapi/commands.hpp"

namespace varo::liveapi {

namespace {

using commands::Mode;

// The rows of the command table this feature serves, in the table's order.
const commands::CommandRow kRows[] = {
    // Game live-data receiver
    {"liveapi_start", Mode::Async, "port:u16?", "LiveApiState", "state"},
    {"liveapi_status", Mode::Async, "", "LiveApiState", "state"},
    {"liveapi_stop", Mode::Async, "", "LiveApiState", "state"},
};

}  // namespace

std::span<const commands::CommandRow> command_rows() { return kRows; }

}  // namespace varo::liveapi
