#pragma once
// Headless match recognition: the program started with VARO_MATCH_RECOGNIZE recognises that one
// screenshot, writes the outcome as JSON and ends, without a window, log or settings file.
#include <string>

namespace varo::matches {

// Runs the mode on `image_path` (used unchanged) and returns the process exit code: 0 once the
// JSON text reached the result file (also when it holds the error form) or when no result file
// is named; 1 with one line on standard error when the result file cannot be written.
int run_headless_recognition(const std::string& image_path);

// The JSON text the mode writes for `image_path`, debug prints included.
std::string headless_result_text(const std::string& image_path);

}  // namespace varo::matches
