#pragma once
#include "core/command_registry.hpp"

namespace varo::app {

// The application core's own commands that live with the dispatcher: the log commands and the
// watchdog switch.
void register_core_commands(commands::CommandRegistry& registry);

}  // namespace varo::app
