#pragma once
// Start-up entry point of the recorder.
#include "core/command_registry.hpp"
#include "recorder/recovery.hpp"
#include "recorder/settings.hpp"

namespace varo::recorder {
// Finishes or cleans the fragments an interrupted recording of an earlier run left in the
// recordings folder (a recording of this run is never touched).
inline void init(::varo::commands::AppHandle& app) {
  (void)app;
  recover_recordings(settings::load().saveDir);
}
}  // namespace varo::recorder
