#pragma once
// Start-up entry point of the game configuration files: the profile lock's reconcile watcher.
namespace varo::profile_cfg {
// Keeps locked profile files in the state the user chose: one pass every 5 seconds, forever.
void lock_watcher();
}  // namespace varo::profile_cfg
