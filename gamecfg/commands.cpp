#include "gamecfg/commands.hpp"

namespace varo::gamecfg {

void register_commands(commands::CommandRegistry&) {}

}  // namespace varo::gamecfg
