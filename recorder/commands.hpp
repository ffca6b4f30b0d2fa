#pragma once
#include "core/commands.hpp"

namespace varo::recorder {

// Binds this feature's handlers into the command table.
void register_commands(::varo::commands::CommandRegistry& registry);

}  // namespace varo::recorder
