#pragma once
// The recorder view's commands that work while nothing records: settings, folders, source lists,
// microphones and their test, and the live preview; plus the parts of a recording start that the
// engine shares (the microphone test's end, the recent-recordings listing).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/command_registry.hpp"
#include "media/encode/file_ops.hpp"
#include "platform/hotkey_text.hpp"
#include "recorder/state.hpp"

namespace varo::recorder {

// This feature's rows of the command table (names, modes, arguments, states), which app/ declares.
std::span<const ::varo::commands::CommandRow> command_rows();
// Binds this feature's handlers into the command table.
void register_commands(::varo::commands::CommandRegistry& registry);
// Registers RecorderState.
void register_states(::varo::commands::StateRegistry& states);

namespace commands {

// The newest recordings in `folder` (at most 5): ".mp4" names with "VT" or "Varo", no fragments,
// no saved replays, not `recording` (the file being written).
std::vector<std::string> list_recent(const std::filesystem::path& folder, const std::optional<std::string>& recording);

}  // namespace commands
}  // namespace varo::recorder
