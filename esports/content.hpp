#pragma once
// The esports content pack: the maker's manifest names the current revision of the calendar and
// the digest of its payload; a payload is shown only after every check, and the last verified pack
// is kept in "algs-calendar-v1.json" for when the feed server cannot be reached.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/state_file.hpp"

namespace varo::algs {

inline constexpr std::size_t kManifestCapBytes = 16'384;
inline constexpr std::size_t kPayloadCapBytes = 100'000;
inline constexpr std::uint64_t kContentTimeoutSecs = 12;
inline constexpr const char* kContentCacheFile = "algs-calendar-v1.json";
// The calendar cache, for the one reader (core/state_file.hpp).
extern const state_file::Kind kContentCacheKind;
// The version of the application configuration, which a pack's minAppVersion is held against.
inline constexpr std::string_view kAppVersion = "0.3.43";

struct AlgsContentManifest {
  std::uint32_t protocol_version = 0;
  std::string resource;
  std::uint64_t revision = 0;
  std::string published_at;
  std::uint32_t schema_version = 0;
  std::string payload_url;
  std::string payload_sha256;
  std::string min_app_version;
};

struct AlgsContentCache {
  std::uint64_t revision = 0;
  std::string published_at;
  nlohmann::json payload;  // objects keyed in byte order at every depth
};

// Reader texts as the JSON reader words them (" at line L column C").
Result<AlgsContentManifest> read_manifest(std::string_view text);

// SemVer 2.0.0 precedence; none when either is not a version. Build metadata takes no part.
std::optional<int> compare_versions(std::string_view a, std::string_view b);
bool is_semver(std::string_view text);

// One GET with a client of its own (program user agent, 12 s, https only), the cap enforced on
// what is stated and on what is read.
runtime::Task<Result<std::string>> fetch_content(std::string url, std::size_t cap);

Result<std::filesystem::path> content_cache_path();
Result<AlgsContentCache> read_content_cache(const std::filesystem::path& path);
Status write_content_cache(const std::filesystem::path& path, const AlgsContentCache& cache);
// {"revision","publishedAt","payload"}, compact.
std::string content_cache_text(const AlgsContentCache& cache);

// {"status","revision","payload","error"}.
runtime::Task<Result<nlohmann::ordered_json>> sync_content_pack();

// The calendar feed: the first of the two published paths whose document passes, as compact text.
runtime::Task<Result<std::string>> load_calendar_feed();

}  // namespace varo::algs
