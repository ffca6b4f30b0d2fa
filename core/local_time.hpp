#pragma once
// The local calendar time for file names, and a free output name in a folder.
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace varo {

struct LocalTimeParts {
  std::uint16_t year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// Now, in local time (month and day from 1, hour 0-23). A clock that reports the year 0 gives the
// UTC parts of the system time instead (before 1970 as 1970-01-01 00:00:00, the year at most 9999).
LocalTimeParts local_time_parts();
// The same rule for a given instant (seconds since 1970); `local` false takes UTC at once.
LocalTimeParts time_parts_at(std::int64_t unix_seconds, bool local = true);

// `folder` / `name` when nothing of that name exists there; else "{stem}_{n}.{ext}" (or
// "{stem}_{n}" without an extension) for the first free n from 2 to 999; else
// "{stem}_{HHMMSS}.{ext}" with the local time. Writers replace what they write ("-y"), so the
// time-stamped name is checked too and numbered on when it is taken. Never fails.
std::filesystem::path unique_output_path(const std::filesystem::path& folder, std::string_view name);

}  // namespace varo
