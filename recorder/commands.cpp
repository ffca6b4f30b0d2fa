#include "recorder/commands.hpp"

namespace varo::recorder {

void register_commands(commands::CommandRegistry&) {}

}  // namespace varo::recorder
