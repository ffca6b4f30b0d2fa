#pragma once
// Start-up entry point of the log upload (placeholder until it lands).
#include <string>

namespace varo::log_upload {
inline void start_startup_task(std::string version) { (void)version; }
}  // namespace varo::log_upload
