#pragma once
// What one ffmpeg build offers on this machine, kept between runs in the app's cache folder
// ("encoder-probe.json"): its encoder listing and the outcome of every trial encode that cannot
// change while the program and the graphics devices stay as they are. A start used to list the
// encoders and try four hardware encoders that fail on a machine without them (about 0.4 s before
// the first picture) every time; now only a changed ffmpeg, or a graphics device that came or
// went, is listed and tried again.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "media/encode/encoder_table.hpp"

namespace varo::media::encode::probe_cache {

// One ffmpeg build on this machine: the program's real path with its size, modification and change
// times and inode, and the names of the graphics devices (a driver that is loaded or removed
// changes what a hardware trial gives). None when the program cannot be looked at.
std::optional<std::string> build_key(const std::filesystem::path& ffmpeg);

// A trial encode's outcome: passed, or the text it failed with.
struct Trial {
  bool ok = false;
  std::string failure;
  bool operator==(const Trial&) const = default;
};

// Only outcomes that do not depend on the moment are kept: a pass, and an encoder that could not be
// opened at all (a missing driver, no device). A time-out or a failure that a retry might mend is
// tried again at the next start.
bool worth_keeping(const Trial& t);

// The cached listing and trial of a build; none when not known.
std::optional<ProbedEncoders> listing(const std::string& key);
void store_listing(const std::string& key, const ProbedEncoders& encoders);
std::optional<Trial> trial(const std::string& key, std::string_view encoder, const std::vector<std::string>& args);
void store_trial(const std::string& key, std::string_view encoder, const std::vector<std::string>& args,
                 const Trial& t);

// The file's contents, for the reader's fuzz target and tests: every build entry that reads
// cleanly; a malformed entry is left out, a malformed file gives an error.
struct BuildEntry {
  std::string key;
  std::optional<ProbedEncoders> encoders;
  struct Row {
    std::string encoder;
    std::vector<std::string> args;
    Trial trial;
  };
  std::vector<Row> trials;
};
Result<std::vector<BuildEntry>> parse(std::string_view text);
std::string serialize(const std::vector<BuildEntry>& builds);

#ifdef VARO_TEST_BUILD
namespace testing {
// Forgets what this process holds in memory (the file stays).
void forget();
}  // namespace testing
#endif

}  // namespace varo::media::encode::probe_cache
