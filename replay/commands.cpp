#include "replay/commands.hpp"

namespace varo::replay {

void register_commands(commands::CommandRegistry&) {}

}  // namespace varo::replay
