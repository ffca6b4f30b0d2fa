#include "ui/commands.hpp"

namespace varo::ui {

void register_commands(commands::CommandRegistry&) {}

}  // namespace varo::ui
