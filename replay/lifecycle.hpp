#pragma once
// Start-up entry points of the replay buffer (placeholders until the replay buffer lands).
#include <optional>
#include <string>

#include "core/commands.hpp"

namespace varo::replay {
namespace commands {
struct StartupSettings {
  bool auto_start = false;
  std::optional<std::string> source;
};
inline StartupSettings load_startup_settings() { return {}; }
inline void autostart(varo::commands::AppHandle& app) { (void)app; }
}  // namespace commands
namespace process_watch {
inline void apply(varo::commands::AppHandle& app) { (void)app; }
}  // namespace process_watch
}  // namespace varo::replay
