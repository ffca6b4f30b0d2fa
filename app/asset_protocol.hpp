#pragma once
// The "asset:" scheme: the web UI reads local files through it ("asset://localhost/<encoded
// absolute path>"), but only below the folders of the configured scope.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell.hpp"
#include "ui/app_config.hpp"

namespace varo::app::asset_protocol {

inline constexpr const char* kScheme = "asset";

// The scope's patterns as folders: "$APPCACHE/map-assets/**" -> <app cache>/map-assets.
std::vector<std::filesystem::path> allowed_roots(const ui::AssetScope& scope);
// The file a request names when it lies inside one of `roots` (after resolving "..", symlinks).
std::optional<std::filesystem::path> resolve(const std::string& uri, const std::vector<std::filesystem::path>& roots);
shell::SchemeResponse serve(const ui::AssetScope& scope, const std::string& uri);

}  // namespace varo::app::asset_protocol
