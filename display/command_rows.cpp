#include "display/commands.hpp"

namespace varo::display {

namespace {

using commands::Mode;

// The rows of the command table this feature serves, in the table's order.
const commands::CommandRow kRows[] = {
    // Display colour and custom resolutions
    {"filter_apply", Mode::Async, "params:FilterParams"},
    {"filter_reset", Mode::Async, ""},
    {"filter_status", Mode::Async, ""},
    {"filter_autoswitch", Mode::Async, "config:AutoSwitchConfig"},
    {"filter_capture_foreground", Mode::Async, "delayMs:u64?"},
    {"filter_list_processes", Mode::Async, ""},
    {"nv_status", Mode::Async, ""},
    {"nv_create_custom_resolution", Mode::Async, "width:u32; height:u32; refresh:u32"},
    {"nv_delete_custom_resolution", Mode::Async, "width:u32; height:u32; refresh:u32"},
};

}  // namespace

std::span<const commands::CommandRow> command_rows() { return kRows; }

}  // namespace varo::display
