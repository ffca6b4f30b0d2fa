#pragma once
#include "core/command_registry.hpp"

namespace varo::maintenance::repair {

// Binds the runtime check and the troubleshooting actions.
void register_commands(commands::CommandRegistry& registry);

}  // namespace varo::maintenance::repair
