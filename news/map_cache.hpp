#pragma once
// Local copies of map pictures for the web UI: "map-assets" in the program's cache folder, one
// file per picture address, found again by name alone and trimmed to 300 MiB, oldest first.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "net/http_client.hpp"

namespace varo::news::map_cache {

using json = nlohmann::ordered_json;

inline constexpr std::size_t kMaxUrls = 64;
inline constexpr std::uint64_t kFolderLimit = 314'572'800;
inline constexpr std::size_t kMaxBodyBytes = 12'582'912;
inline constexpr std::uint64_t kTimeoutSecs = 60;

bool is_allowed_url(std::string_view url);
// 16 hex digits of the address's hash: the stem every copy of that address is stored under.
std::string cache_stem(std::string_view url);
// "png", "jpg", "webp" or "gif" from a picture's first bytes; none for anything else.
std::optional<std::string> raster_extension(std::string_view bytes);
void prune(const std::filesystem::path& folder, std::uint64_t limit = kFolderLimit);
// The stored copy's path, or none.
runtime::Task<std::optional<std::string>> cache_one(std::string url, net::ClientPtr direct,
                                                    std::filesystem::path folder);

runtime::Task<Result<json>> cache_map_assets(std::vector<std::string> urls);

}  // namespace varo::news::map_cache
