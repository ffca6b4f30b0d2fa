#include "display/commands.hpp"

namespace varo::display {

void register_commands(commands::CommandRegistry&) {}

}  // namespace varo::display
