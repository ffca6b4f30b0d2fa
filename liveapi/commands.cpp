#include "liveapi/commands.hpp"

namespace varo::liveapi {

void register_commands(commands::CommandRegistry&) {}

}  // namespace varo::liveapi
