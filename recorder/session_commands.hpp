#pragma once
// The recorder view's commands around one recording: the start, which checks the settings
// against the machine, chooses the encoder, names the files, prepares the audio pipes and hands the
// job to the recording engine; the status, pause, resume and stop of the running recording; the
// finalize thread that announces its end; and the "saved" notice.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "core/command_registry.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "media/claims.hpp"
#include "media/sources.hpp"
#include "recorder/session.hpp"
#include "recorder/settings.hpp"
#include "recorder/state.hpp"

namespace varo::recorder {

namespace commands {

// What screen sharing holds: nothing whole, a window, or display i (asked of the claims registry).
using media::claims::NoSharedDisplay;
using media::claims::SharedDisplay;
using media::claims::SharedWindow;
using SharedDisplayAnswer = media::claims::DisplayClaim;
SharedDisplayAnswer shared_display();

// Fails with "保存位置剩余空间不足（剩 {} GB，建议至少 {} GB）" when the folder's volume has less than
// max(512 MiB, 1,200 s at the bitrate) free; no check when the free space cannot be told.
Status check_free_space(const std::filesystem::path& folder, std::uint64_t bits_per_second);
// The free-space rule itself (exposed for tests).
Status free_space_verdict(std::optional<std::uint64_t> free_bytes, std::uint64_t bits_per_second);
// The final path's stem + suffix beside it ("recording" for a name without a stem).
std::filesystem::path fragment_path(const std::filesystem::path& final_path, std::string_view suffix);

// The status shown when no recording is in the slot.
RecorderStatus empty_status(std::uint64_t finalizing);

// Hands a stopped (or ended) recording to the thread "varo-rec-finalize"; the status to show now.
Result<RecorderStatus> start_finalize(std::shared_ptr<std::atomic<std::uint64_t>> finalizing, SessionHandle handle);

// What a start needs to know of the machine before its first picture, found once in the background
// at start-up so that the first press does not wait for it: the ffmpeg in use, its encoder listing
// and the trial encodes that choose the encoder for these settings (kept between runs in the
// encoder cache), ffmpeg's muxer and filter options, and the in-process encoder's library.
void prepare_start(const RecorderSettings& settings);

// The start itself, for the command and for tests.
runtime::Task<Result<RecorderStatus>> recorder_start(RecorderState& state, RecorderSettings settings);
Result<RecorderStatus> recorder_stop(RecorderState& state);
RecorderStatus recorder_status(RecorderState& state);
Result<RecorderStatus> recorder_command(RecorderState& state, SessionCommand command);
// Shows "录制已保存" for the file and takes the notice away 2.5 s later; fails where the desktop
// has no notification service to show it.
[[nodiscard]] Status recorder_notify_saved(const std::string& path);

}  // namespace commands

// Binds recorder_start, recorder_status, recorder_pause, recorder_resume, recorder_stop and
// recorder_notify_saved.
void register_session_commands(::varo::commands::CommandRegistry& registry);

namespace notify {
// Waits 2.5 s, then takes the notice away.
void remove_tray_icon_later(std::uint32_t notice_id);
}  // namespace notify

}  // namespace varo::recorder
