#pragma once
#include "core/command_registry.hpp"

namespace varo::liveapi {

// This feature's rows of the command table (names, modes, arguments, states), which app/ declares.
std::span<const commands::CommandRow> command_rows();
// Registers the managed state "LiveApiState" (no receiver runs until liveapi_start).
void register_states(commands::StateRegistry& states);
// Binds this feature's handlers into the command table.
void register_commands(commands::CommandRegistry& registry);

}  // namespace varo::liveapi
