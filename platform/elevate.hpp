#pragma once
// Starting a copy of a program with administrator rights, the way the user confirms it on this
// system (polkit's pkexec).
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace varo::platform::elevate {

// The user refused the confirmation.
inline constexpr long kCancelled = 1223;
// Neither a refusal nor an end within the wait: the confirmation and the copy were ended.
inline constexpr long kTimedOut = 1460;

inline constexpr const char* kPkexec = "/usr/bin/pkexec";

// The argv that asks polkit to run `program` with `args` (one argument each, no shell).
std::vector<std::string> pkexec_args(const std::filesystem::path& program, const std::vector<std::string>& args);

// Test builds: VARO_TEST_PKEXEC names a stand-in launcher, used even as root.
// Blocking: waits (at most `limit`) until the confirmation is answered and the started copy has
// ended. 0 when the copy ran (its answer is its result file); otherwise the system's error code:
// kCancelled for a dismissed or refused prompt, kTimedOut at the limit.
long run_as_admin(const std::filesystem::path& program, const std::vector<std::string>& args,
                  const std::optional<std::filesystem::path>& cwd,
                  std::chrono::milliseconds limit = std::chrono::seconds(120));

}  // namespace varo::platform::elevate
