#pragma once
// At every program start: the fragments an interrupted split recording left in the recordings
// folder are merged or remuxed into the final MP4 it would have made, empty ones deleted, audio
// without a picture kept, and fragments whose final file exists left alone; one log line per kind
// of outcome. A recording running in this program is never touched: its fragments are written to
// after this program started.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace varo::recorder {

struct RecoveryLists {
  std::vector<std::string> finished;    // "{fragment} → {final path}"
  std::vector<std::string> cleaned;     // deleted empty fragments
  std::vector<std::string> audio_kept;  // audio fragments with content, still there
  std::vector<std::string> conflicts;   // video fragments whose final file exists
};

struct RecoveryScan {
  std::filesystem::path ffmpeg;
  std::filesystem::path dir;
  // Fragments changed at or after this instant belong to a recording of this run.
  std::chrono::system_clock::time_point started_at;
  // The files of a recording in progress (skipped whatever their times).
  std::vector<std::filesystem::path> in_progress;
};

// The scan itself; logs nothing.
RecoveryLists recover_fragments(const RecoveryScan& scan);
// The four log lines of a scan, in the order finished, cleaned, audio kept, conflicts (empty lists
// give none).
std::vector<std::string> recovery_log_lines(const RecoveryLists& lists);

// The start-up body: finds ffmpeg (none: nothing happens), scans `save_dir` trimmed, or the default
// recordings folder when it is absent or blank, and logs the lines.
void recover_recordings(const std::optional<std::string>& save_dir,
                        const std::vector<std::filesystem::path>& in_progress = {});

// When this process started, by the wall clock.
std::chrono::system_clock::time_point process_started_at();

}  // namespace varo::recorder
