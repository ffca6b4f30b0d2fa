#pragma once
#include "core/command_registry.hpp"

namespace varo::share {

// This feature's rows of the command table (names, modes, arguments, states), which app/ declares.
std::span<const ::varo::commands::CommandRow> command_rows();
// Binds this feature's handlers into the command table.
void register_commands(::varo::commands::CommandRegistry& registry);
// Registers this feature's managed states (the share player's).
void register_states(::varo::commands::StateRegistry& states);

}  // namespace varo::share
