#pragma once
// Starting a copy of a program with administrator rights, the way the user confirms it on this
// system. The caller never waits on the started copy.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace varo::platform::elevate {

// The user refused the confirmation.
inline constexpr long kCancelled = 1223;

// 0 when the copy was started; otherwise the system's error code (kCancelled for a refusal).
long run_as_admin(const std::filesystem::path& program, const std::vector<std::string>& args,
                  const std::optional<std::filesystem::path>& cwd);

}  // namespace varo::platform::elevate
