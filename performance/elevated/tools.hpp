#pragma once
// The system tools the elevated helper and the diagnostics run: each from one fixed absolute path
// (never looked up in PATH, never through a shell), bounded in time, its process group ended at
// the limit.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.hpp"
#include "core/result.hpp"

namespace varo::performance::elevation::tools {

inline constexpr std::chrono::seconds kToolLimit{10};

// "systemctl", "ethtool", "dmidecode", "ip"; test builds also know "sc" (a stand-in service
// manager that only exists there). Unknown names have no path.
std::filesystem::path path_of(std::string_view tool);

// Runs the tool with empty standard input and both outputs captured. A tool that cannot be
// started gives the system's error text; one that outlives `limit` is killed and reported as
// "{tool} 超过 {n} 秒未结束，已终止".
Result<::varo::process::Output> run(std::string_view tool, const std::vector<std::string>& args,
                                    std::chrono::milliseconds limit = kToolLimit);

#ifdef VARO_TEST_BUILD
// Test seam: every tool is taken from this folder instead (also VARO_TEST_TOOL_DIR).
void set_tool_dir(std::filesystem::path dir);
#endif

}  // namespace varo::performance::elevation::tools
