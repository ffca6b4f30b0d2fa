#pragma once
// Application-core services that start-up calls but that are built separately (the resource
// watchdog and the autostart repair). Placeholders until they land.
namespace varo::app {
namespace watchdog {
inline void run() {}
}  // namespace watchdog
namespace autostart {
inline void self_repair() {}
}  // namespace autostart
}  // namespace varo::app
