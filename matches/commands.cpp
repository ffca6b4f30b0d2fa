#include "matches/commands.hpp"

namespace varo::matches {

void register_commands(commands::CommandRegistry&) {}

}  // namespace varo::matches
