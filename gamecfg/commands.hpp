#pragma once
#include "core/command_registry.hpp"

namespace varo::gamecfg {

// This feature's rows of the command table (names, modes, arguments, states), which app/ declares.
std::span<const commands::CommandRow> command_rows();
// Binds this feature's handlers into the command table.
void register_commands(commands::CommandRegistry& registry);

}  // namespace varo::gamecfg
