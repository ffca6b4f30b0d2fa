#pragma once
// Start-up entry point of the recorder.
#include "core/command_registry.hpp"
#include "recorder/recovery.hpp"
#include "recorder/session_commands.hpp"
#include "recorder/settings.hpp"

namespace varo::recorder {
// Finds what a recording's start needs to know of the machine (encoder choice and the like) first,
// so that a press soon after start-up does not wait for it, then finishes or cleans the fragments
// an interrupted recording of an earlier run left in the recordings folder (a recording of this
// run is never touched).
inline void init(::varo::commands::AppHandle& app) {
  (void)app;
  const auto saved = settings::load();
  commands::prepare_start(saved);
  recover_recordings(saved.saveDir);
}
}  // namespace varo::recorder
