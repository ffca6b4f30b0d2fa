#pragma once
// Recorder operations the application core reaches from its own commands.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/commands.hpp"
#include "core/result.hpp"

namespace varo::recorder {

// Free bytes of the volume holding the chosen directory (or the default recordings folder);
// none when that cannot be determined.
std::optional<std::uint64_t> recorder_disk_info(commands::AppHandle& app, const std::optional<std::string>& save_dir);

// The folder recordings go to by default.
std::filesystem::path default_recordings_dir();

struct PreviewStreamRequest {
  std::string kind;
  std::string source_id;
  std::uint32_t pid = 0;
  std::string creation_time;
  std::optional<std::uint32_t> width, height, fps;
};
// Starts the live preview stream of a source; frames reach the UI as events.
Status start_recorder_preview_stream(commands::AppHandle& app, void* state, const PreviewStreamRequest& request);

}  // namespace varo::recorder
