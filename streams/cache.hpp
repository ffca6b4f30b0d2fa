#pragma once
// The stream status cache: the last conclusive answer of each room, one small JSON file per room
// key in the roaming app folder's "stream-cache", so checks within a short time (and across
// restarts) need not ask the platforms again. Every failure here is silent: a room without a
// usable entry is simply fetched.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "streams/status.hpp"

namespace varo::streams {

struct CacheEntry {
  std::uint64_t fetched_at = 0;  // seconds since 1970
  StreamStatusResult result;
};

// "douyu:9999" -> "douyu_9999.json": every character but ASCII letters, digits, '-' and '.' is one '_'.
std::string cache_file_name(std::string_view key);
// The key's file; creates the folder.
Result<std::filesystem::path> cache_file_path(std::string_view key);
std::optional<CacheEntry> read_cache_entry(std::string_view key);
// Stores the result under its key unless it is an "unknown" that is not a definite answer.
void write_cache_entry(const StreamStatusResult& result);

}  // namespace varo::streams
