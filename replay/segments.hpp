#pragma once
// What the replay buffer holds: the segment muxer's "list.csv" read against the files that are
// really in the buffer folder. The list is rewritten while it is read, so a torn last line is
// simply skipped.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/state_file.hpp"

namespace varo::replay {

// The buffer's segment list, for the one reader (core/state_file.hpp).
extern const state_file::Kind kSegmentListKind;

struct ReplaySegment {
  std::string name;  // relative to the buffer folder
  double start = 0;
  double end = 0;  // >= start
  bool operator==(const ReplaySegment&) const = default;
};

struct ReplaySegmentList {
  std::vector<ReplaySegment> segments;  // in file order
  std::uint64_t skipped = 0;            // well-formed lines whose file is missing, empty or not a regular file
  std::uint64_t total_bytes = 0;
  float span_seconds = 0;
};

// The well-formed lines of a list text (name, start, end; the name may hold commas), in order.
std::vector<ReplaySegment> parse_segment_lines(std::string_view text);

// The writer's segment names: "seg_" and four or more digits (at most nine) and ".ts".
std::optional<std::uint64_t> segment_number(std::string_view name);
std::string segment_name(std::uint64_t number);

// What the segment writers before the current one in a session listed (a step down replaced the
// writer, and each writer lists only its own segments), and where the current one took up the ring.
struct CarriedSegments {
  std::vector<ReplaySegment> entries;  // oldest first
  std::uint64_t first_number = 0;      // the current writer's first segment
  std::uint64_t wrap = 0;              // the ring's size
  // Where the current writer's time line starts: the segment muxer lists its first segment as
  // starting at 0 whatever the time line's offset.
  double first_start = 0;
  // The current writer's list: each writer of a session keeps its own, so that the one it replaced
  // can still close its last segment and list it while the new one writes.
  std::string list_name = "list.csv";
};

namespace session {
// "list.csv" of `buffer_dir` checked against the folder; empty when the list cannot be read.
ReplaySegmentList read_segment_list(const std::filesystem::path& buffer_dir);
// The same for one writer's own list file in that folder.
ReplaySegmentList read_segment_list(const std::filesystem::path& buffer_dir, std::string_view list_name);
// The same after the earlier writers' entries that the current one has not begun to overwrite (its
// listed segments and the one it is writing), at most the ring's size of them, the newest.
ReplaySegmentList read_segment_list(const std::filesystem::path& buffer_dir, const CarriedSegments& carried);
}  // namespace session

}  // namespace varo::replay
