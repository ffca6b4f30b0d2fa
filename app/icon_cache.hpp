#pragma once
// After a version change, removes the stale caches of the user's icon themes so the desktop shows
// the new version's icons; every start leaves a short report
// in "icon-refresh.log" and records the running version in "last-run-version.txt".
#include <filesystem>
#include <optional>
#include <string>

#include "core/state_file.hpp"

namespace varo::app {

// The file this feature keeps its state in, for the one reader (core/state_file.hpp).
extern const state_file::Kind kLastRunVersionFile;

// `folder` is the app-private local folder; nothing happens without one. Never fails.
void refresh_icon_cache(const std::string& version, const std::optional<std::filesystem::path>& folder);

}  // namespace varo::app
