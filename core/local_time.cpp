#include "core/local_time.hpp"

#include <ctime>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace varo {
namespace fs = std::filesystem;

namespace {

LocalTimeParts from_tm(const std::tm& t) {
  return {static_cast<std::uint16_t>(t.tm_year + 1900), static_cast<std::uint16_t>(t.tm_mon + 1),
          static_cast<std::uint16_t>(t.tm_mday),        static_cast<std::uint16_t>(t.tm_hour),
          static_cast<std::uint16_t>(t.tm_min),         static_cast<std::uint16_t>(t.tm_sec)};
}

LocalTimeParts utc_parts(std::int64_t secs) {
  if (secs < 0) secs = 0;
  // 9999-12-31 23:59:59 UTC.
  constexpr std::int64_t kLast = 253402300799;
  if (secs > kLast) secs = kLast;
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (!::gmtime_r(&t, &tm)) return {};
  return from_tm(tm);
}

// Whether anything (a file, a folder, even a dangling link) has that name.
bool taken(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

LocalTimeParts time_parts_at(std::int64_t unix_seconds, bool local) {
  if (local) {
    const std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    if (::localtime_r(&t, &tm) && tm.tm_year + 1900 != 0) return from_tm(tm);
  }
  return utc_parts(unix_seconds);
}

LocalTimeParts local_time_parts() { return time_parts_at(static_cast<std::int64_t>(std::time(nullptr))); }

fs::path unique_output_path(const fs::path& folder, std::string_view name) {
  fs::path first = folder / fs::path(std::string(name));
  if (!taken(first)) return first;
  const auto dot = name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  auto numbered = [&](std::string_view base, std::uint64_t n) {
    std::string file =
        dot == std::string_view::npos ? fmt::format("{}_{}", base, n) : fmt::format("{}_{}.{}", base, n, ext);
    return folder / fs::path(file);
  };
  for (std::uint64_t n = 2; n <= 999; ++n)
    if (fs::path p = numbered(stem, n); !taken(p)) return p;
  const LocalTimeParts t = local_time_parts();
  const std::string stamped = fmt::format("{}_{:02}{:02}{:02}", stem, t.hour, t.minute, t.second);
  fs::path p = folder / fs::path(dot == std::string_view::npos ? stamped : fmt::format("{}.{}", stamped, ext));
  for (std::uint64_t n = 2; taken(p); ++n) p = numbered(stamped, n);
  return p;
}

}  // namespace varo
