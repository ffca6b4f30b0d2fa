#pragma once
// Settings and state files are pretty-printed JSON written through the atomic writer; a file that
// does not parse is moved aside and the defaults are used.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "core/result.hpp"

namespace varo::jsonutil {

using json = nlohmann::ordered_json;

// Two-space indentation, UTF-8 kept as is.
std::string pretty(const json& value);

enum class ReadOutcome { Missing, Parsed, Corrupt, Unreadable };
struct ReadResult {
  ReadOutcome outcome = ReadOutcome::Missing;
  json value;                                     // valid when Parsed
  std::optional<std::filesystem::path> moved_to;  // where a corrupt file went
  std::string error;
};

// Settings and state files stay far below this; a file above it is refused unread.
inline constexpr std::size_t kMaxStateFileBytes = 32u << 20;
// Reads a JSON file; a file that fails to parse or is too large is quarantined (moved aside) when
// `quarantine`. No regular file under the name (a folder, a FIFO) is Unreadable, never waited on.
ReadResult read_file(const std::filesystem::path& file, bool quarantine = true);

Status write_file(const std::filesystem::path& file, const json& value, const atomic_file::Options& options = {});

// How a value is named in a reader's type or value message: "string \"5\"", "integer `-1`",
// "floating point `30.0`", "boolean `true`", "null", "sequence", "map".
std::string describe_found(const json& value);

// Whole file as bytes/text, for caches and content files: opened without blocking, regular files
// only, at most kMaxStateFileBytes. The program's own state files go through state_file::read.
Result<std::string> read_text(const std::filesystem::path& file);

}  // namespace varo::jsonutil
