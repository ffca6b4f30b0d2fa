#include "recorder/commands.hpp"

namespace varo::recorder {

namespace {

using ::varo::commands::Mode;

// The rows of the command table this feature serves, in the table's order.
const ::varo::commands::CommandRow kRows[] = {
    // Recorder commands and settings
    {"recorder_process_running", Mode::Sync, "executable:text"},
    {"recorder_display_defaults", Mode::Sync, ""},
    {"recorder_settings", Mode::Sync, ""},
    {"recorder_save_settings", Mode::Sync, "settings:RecorderSettings"},
    {"recorder_status", Mode::Sync, "", "RecorderState", "state"},
    {"recorder_pause", Mode::Sync, "", "RecorderState", "state"},
    {"recorder_resume", Mode::Sync, "", "RecorderState", "state"},
    {"recorder_stop", Mode::Sync, "", "RecorderState", "state"},
    {"recorder_open_dir", Mode::Sync, ""},
    {"recorder_microphones", Mode::Sync, ""},
    {"recorder_mic_test_start", Mode::Sync, "device:text?", "RecorderState", "state"},
    {"recorder_mic_test_stop", Mode::Sync, "", "RecorderState", "state"},
    {"recorder_codec_availability", Mode::Sync, ""},
    {"recorder_codec_hardware", Mode::Sync, ""},
    {"recorder_disk_info", Mode::Sync, "saveDir:text?"},
    {"recorder_resolved_dir", Mode::Sync, ""},
    {"recorder_recent", Mode::Sync, "", "RecorderState", "state"},
    {"recorder_notify_saved", Mode::Sync, "path:text"},
    {"recorder_start", Mode::Async, "settings:RecorderSettings", "RecorderState", "state"},
    {"recorder_sources", Mode::Async, ""},
    {"recorder_process_sources", Mode::Async, ""},
    {"start_recorder_preview_stream", Mode::Sync,
     "kind:text; sourceId:text; pid:u32; creationTime:text; width:u32?; height:u32?; fps:u32?", "PreviewStreamState",
     "state"},
    {"stop_recorder_preview_stream", Mode::Sync, "", "PreviewStreamState", "state"},
};

}  // namespace

std::span<const ::varo::commands::CommandRow> command_rows() { return kRows; }

}  // namespace varo::recorder
