#pragma once
// The helper's frame: parse, run the one mode, turn failures into the failure report.

#include <string>
#include <vector>

namespace lumo::capture {

// args[0] is the program name; returns the process exit code.
int RunMain(const std::vector<std::string>& args);

// The failure report lines (without the final line feed handling) for tests.
std::string FailureReport(const std::string& stage, const std::string& detail, int hresult, bool with_detail);

}  // namespace lumo::capture
