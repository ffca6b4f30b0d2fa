#pragma once
#include "core/commands.hpp"

namespace varo::news {

// Binds this feature's handlers into the command table.
void register_commands(commands::CommandRegistry& registry);

}  // namespace varo::news
