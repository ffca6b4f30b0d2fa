#include "maintenance/commands.hpp"

#include "maintenance/log_upload/log_upload.hpp"
#include "maintenance/repair/repair_commands.hpp"
#include "maintenance/update/update_cache.hpp"

namespace varo::maintenance {

void register_commands(commands::CommandRegistry& registry) {
  repair::register_commands(registry);
  log_upload::register_commands(registry);
  update_cache::register_commands(registry);
}

}  // namespace varo::maintenance
