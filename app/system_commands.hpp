#pragma once
#include "core/command_registry.hpp"

namespace varo::app {

// Binds autostart_status, autostart_set, clipboard_write_text, read_text_file, save_text_file and
// save_binary_file.
void register_system_commands(commands::CommandRegistry& registry);

}  // namespace varo::app
