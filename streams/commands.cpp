#include "streams/commands.hpp"

namespace varo::streams {

void register_commands(commands::CommandRegistry&) {}

}  // namespace varo::streams
