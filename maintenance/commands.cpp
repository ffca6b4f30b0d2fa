#include "maintenance/commands.hpp"

namespace varo::maintenance {

void register_commands(commands::CommandRegistry&) {}

}  // namespace varo::maintenance
