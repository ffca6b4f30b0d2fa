#pragma once
// The replay view's commands (the buffer they start and stop: buffer_control.hpp).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/command_registry.hpp"
#include "core/runtime.hpp"
#include "media/recording_settings.hpp"
#include "replay/buffer_control.hpp"
#include "replay/state.hpp"

namespace varo::replay {

// This feature's rows of the command table (names, modes, arguments, states), which app/ declares.
std::span<const ::varo::commands::CommandRow> command_rows();
// Binds this feature's handlers into the command table.
void register_commands(::varo::commands::CommandRegistry& registry);
// Registers ReplayState.
void register_states(::varo::commands::StateRegistry& states);

}  // namespace varo::replay
