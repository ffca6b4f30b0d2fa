#include "streams/commands.hpp"

namespace varo::streams {

namespace {

using commands::Mode;

// The rows of the command table this feature serves, in the table's order.
const commands::CommandRow kRows[] = {
    // Live streams and stream preview
    {"stream_status_batch", Mode::Async, "queries:[StreamQuery]; force:bool?"},
    {"stream_preview_begin", Mode::Async, "platform:text; roomId:text", "PreviewGate", "gate"},
    {"stream_preview_warm", Mode::Async, "platform:text; roomId:text"},
    {"stream_preview_end", Mode::Async, "", "PreviewGate", "gate"},
};

}  // namespace

std::span<const commands::CommandRow> command_rows() { return kRows; }

}  // namespace varo::streams
