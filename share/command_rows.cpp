#include "share/commands.hpp"

namespace varo::share {

namespace {

using ::varo::commands::Mode;

// The rows of the command table this feature serves, in the table's order.
const ::varo::commands::CommandRow kRows[] = {
    // Share session
    {"share_status", Mode::Sync, ""},
    {"share_request_keyframe", Mode::Sync, ""},
    {"share_retry_public_link", Mode::Sync, ""},
    {"share_retarget", Mode::Sync, "request:ShareStartRequest"},
    {"share_set_bitrate", Mode::Sync, "layer:u8; bitrate:u32"},
    // Share publishing and viewer access
    {"share_player_open", Mode::Async, "url:text", "SharePlayerState", "state"},
    {"share_player_close", Mode::Async, ""},
    {"share_player_reload", Mode::Async, ""},
    {"share_player_fullscreen", Mode::Async, "enabled:bool"},
    {"share_player_set_topmost", Mode::Async, "enabled:bool"},
    // Share components and commands
    {"share_start", Mode::Async, "request:ShareStartRequest"},
    {"share_stop", Mode::Async, ""},
    {"share_rotate_public_link", Mode::Async, ""},
    {"share_sources", Mode::Async, ""},
    {"share_source_thumbnail", Mode::Async,
     "kind:text; sourceId:text; pid:u32; creationTime:text; width:u32?; height:u32?"},
    {"share_capabilities", Mode::Async, ""},
    {"share_network_addresses", Mode::Async, ""},
    {"share_download_sources", Mode::Async, ""},
    {"share_prepare_components", Mode::Async, "source:text"},
    {"share_download_tunnel", Mode::Async, "source:text"},
    {"share_download_encoder", Mode::Async, "source:text; force:bool"},
    {"share_encoder_status", Mode::Async, ""},
    {"share_capture_service_repair", Mode::Async, ""},
    {"share_capture_service_check", Mode::Sync, ""},
    {"share_component_status", Mode::Sync, ""},
    {"share_cancel_component_download", Mode::Sync, ""},
};

}  // namespace

std::span<const ::varo::commands::CommandRow> command_rows() { return kRows; }

}  // namespace varo::share
