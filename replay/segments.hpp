#pragma once
// What the replay buffer holds: the segment muxer's "list.csv" read against the files that are
// really in the buffer folder. The list is rewritten while it is read, so a torn last line is
// simply skipped.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace varo::replay {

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

namespace session {
// "list.csv" of `buffer_dir` checked against the folder; empty when the list cannot be read.
ReplaySegmentList read_segment_list(const std::filesystem::path& buffer_dir);
}  // namespace session

}  // namespace varo::replay
