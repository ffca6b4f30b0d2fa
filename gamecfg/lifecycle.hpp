#pragma once
// Start-up entry point of the game configuration files (placeholder until it lands).
namespace varo::profile_cfg {
// Keeps locked profile files in the state the user chose.
inline void lock_watcher() {}
}  // namespace varo::profile_cfg
