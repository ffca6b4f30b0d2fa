#pragma once
// Programs as recording sources: the programs that show a window, one entry per process, and the
// lookup of a running program by its executable name.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "media/capture/capture_client.hpp"

namespace varo::media::process_source {

struct ProcessMatch {
  std::string name;                 // the looked-for name, trimmed, ASCII lower-cased
  std::uint64_t creation_time = 0;  // 100-ns units since 1601
  std::uint32_t pid = 0;
  bool operator==(const ProcessMatch&) const = default;
};

// The first process (in /proc order) whose executable name, trimmed and ASCII lower-cased, equals
// the given one treated the same way; none for a blank name, no match, or a first match whose
// creation time cannot be read.
std::optional<ProcessMatch> find_processes_by_name(std::string_view executable);

// The executable file name of a process, trimmed and ASCII lower-cased; none when it cannot be read.
std::optional<std::string> executable_of(std::uint32_t pid);

// One entry per process of the listed windows, in list order: {"source", "label", "pid",
// "executable", "thumb"}. `executable` names a pid's program (replaceable in tests).
nlohmann::ordered_json process_entries(const std::vector<media::capture::CaptureSource>& list,
                                       const std::function<std::optional<std::string>(std::uint32_t)>& executable);

// {"kind", "sourceId", "pid", "creationTime"} of a listed source.
nlohmann::ordered_json thumb_json(const media::capture::CaptureSource& s);

}  // namespace varo::media::process_source
