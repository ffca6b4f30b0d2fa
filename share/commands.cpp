#include "share/commands.hpp"

namespace varo::share {

void register_commands(commands::CommandRegistry&) {}

}  // namespace varo::share
