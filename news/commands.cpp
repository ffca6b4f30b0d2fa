#include "news/commands.hpp"

namespace varo::news {

void register_commands(commands::CommandRegistry&) {}

}  // namespace varo::news
