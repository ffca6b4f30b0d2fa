#pragma once
#include "core/command_registry.hpp"

namespace varo::ui {

// Binds this feature's handlers into the command table.
void register_commands(commands::CommandRegistry& registry);

}  // namespace varo::ui
