#pragma once
// The in-match timeline that travels with a recognised match into its record.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varo::matches {

struct TimelineEvent {
  std::uint64_t at_seconds = 0;  // "atSeconds"
  std::string kind;              // for example "squadsRemaining"
  std::uint32_t value = 0;
  std::string source;
  bool operator==(const TimelineEvent&) const = default;
};

struct MatchTimeline {
  std::optional<std::string> mode;
  std::vector<TimelineEvent> events;
  std::vector<std::string> notes;
  bool operator==(const MatchTimeline&) const = default;
};

}  // namespace varo::matches
