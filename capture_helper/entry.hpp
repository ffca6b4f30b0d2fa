#pragma once
// The helper's frame: parse, run the one mode, turn failures into the failure report.

#include <string>
#include <vector>

namespace lumo::capture {

// args[0] is the program name; returns the process exit code.
int RunMain(const std::vector<std::string>& args);

}  // namespace lumo::capture
