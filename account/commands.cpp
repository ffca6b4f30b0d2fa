#include "account/commands.hpp"

namespace varo::account {

void register_commands(commands::CommandRegistry&) {}

}  // namespace varo::account
