#include "crosshair/commands.hpp"

namespace varo::crosshair {

void register_commands(commands::CommandRegistry&) {}

}  // namespace varo::crosshair
