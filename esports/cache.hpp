#pragma once
// The esports page cache: one compact JSON record per page in the roaming app folder's
// "algs-cache" ({"fetched_at","permanent","payload"} plus the record's own key), served while the
// caller's freshness policy allows. Every failure here is silent: a page without a usable record is
// simply fetched again.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace varo::algs_matrix {

struct CachePolicy {
  // Served when at most this many seconds old, whatever the permanence flag says.
  struct MaxAge {
    std::uint64_t seconds = 0;
  };
  // Served when marked permanent, whatever its age.
  struct PermanentOnly {};
  std::variant<MaxAge, PermanentOnly> rule;

  static CachePolicy max_age(std::uint64_t seconds) { return {MaxAge{seconds}}; }
  static CachePolicy permanent_only() { return {PermanentOnly{}}; }
};

struct CacheEntry {
  std::uint64_t fetched_at = 0;
  bool permanent = false;
  nlohmann::ordered_json payload;
};

// Whether a stored payload has its document's shape (a failing one makes the record absent).
using PayloadCheck = std::function<bool(const nlohmann::ordered_json&)>;

// "bracket" + "Y5-Split2|ALGS-Playoffs" -> "bracket_Y5-Split2_ALGS-Playoffs.json": every character
// that is not a Unicode letter or digit, '-' or '.' becomes '_'.
std::string cache_file_name(std::string_view kind, std::string_view key);
// The record's file; creates the folder (again, if the user removed it).
Result<std::filesystem::path> cache_path(std::string_view kind, std::string_view key);
std::optional<CacheEntry> load_cache_entry(std::string_view kind, std::string_view key, const CachePolicy& policy,
                                           const PayloadCheck& payload_ok);
// Writes the record with the current time through the atomic writer; failures are dropped.
void store_cache_entry(std::string_view kind, std::string_view key, const nlohmann::ordered_json& payload,
                       bool permanent);

// Reads a record's text by the file rules; none when any rule is broken or its stored key is not `key`.
std::optional<CacheEntry> parse_cache_record(std::string_view text, std::string_view key,
                                             const PayloadCheck& payload_ok);

}  // namespace varo::algs_matrix
