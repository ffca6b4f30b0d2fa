#pragma once
// A player's season recap from the publisher's statistics API, kept per player for ten minutes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/state_file.hpp"

namespace varo::news::ea_recap {

// One player's cached recap, for the one reader (core/state_file.hpp).
extern const state_file::Kind kCacheKind;

inline constexpr std::uint64_t kFreshSecs = 600;

struct CacheEntry {
  std::uint64_t fetched_at = 0;
  nlohmann::ordered_json payload;
};
// The cached answer in `file`, fresh or not; none when there is none or what is there is no entry.
std::optional<CacheEntry> read_entry(const std::filesystem::path& file);

// "<roaming app folder>/ea-recap-cache/<sanitised id>-<16 hex>.json"; the folder is created.
Result<std::filesystem::path> cache_file_path(const std::string& ea_id);

// The cache file's name for an EA ID.
std::string cache_file_name(const std::string& ea_id);

}  // namespace varo::news::ea_recap

namespace varo::news {

// {"fetched_at", "data"} or the failure text.
runtime::Task<Result<nlohmann::ordered_json>> ea_recap_stats(std::string player);

}  // namespace varo::news
