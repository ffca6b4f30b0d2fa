#include "maintenance/commands.hpp"

#include "maintenance/repair/commands.hpp"

namespace varo::maintenance {

void register_commands(commands::CommandRegistry& registry) { repair::register_commands(registry); }

}  // namespace varo::maintenance
