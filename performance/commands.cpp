#include "performance/commands.hpp"

namespace varo::performance {

void register_commands(commands::CommandRegistry&) {}

}  // namespace varo::performance
