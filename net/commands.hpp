#pragma once
#include "core/command_registry.hpp"

namespace varo::net {

// Binds get_custom_proxy and set_custom_proxy.
void register_commands(commands::CommandRegistry& registry);

}  // namespace varo::net
