#include "esports/commands.hpp"

namespace varo::esports {

void register_commands(commands::CommandRegistry&) {}

}  // namespace varo::esports
