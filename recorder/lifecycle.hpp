#pragma once
// Start-up entry point of the recorder (placeholder until the recorder lands).
#include "core/commands.hpp"

namespace varo::recorder {
// Recovers recordings interrupted by an earlier run.
inline void init(commands::AppHandle& app) { (void)app; }
}  // namespace varo::recorder
