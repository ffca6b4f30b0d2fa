#pragma once
#include "core/commands.hpp"

namespace varo::net {

// Fills the core's network table (net_access) with this layer's operations.
void install_net_access();

// Binds get_custom_proxy and set_custom_proxy, and fills the core's network table.
void register_commands(commands::CommandRegistry& registry);

}  // namespace varo::net
