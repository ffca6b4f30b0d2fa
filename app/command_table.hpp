#pragma once
#include "core/command_registry.hpp"

namespace varo::app {

// Declares all 213 commands of the web UI (names, modes, argument keys and kinds, states).
void declare_command_table(commands::CommandRegistry& registry);

// Declares the table and binds every feature's handlers (app core's own and each feature folder's).
void register_all_commands(commands::CommandRegistry& registry);

// One line per command: name, mode, arguments, state — the golden form of the table.
std::string describe_table(const commands::CommandRegistry& registry);

}  // namespace varo::app
