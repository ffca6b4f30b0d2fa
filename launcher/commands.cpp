#include "launcher/commands.hpp"

namespace varo::launcher {

void register_commands(commands::CommandRegistry&) {}

}  // namespace varo::launcher
