#pragma once
// The tracker's public profile page, read through a web-extract service and picked apart line by
// line when the APIs cannot name the player.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "news/stats_document.hpp"

namespace varo::news {

std::vector<std::string> clean_page_lines(std::string_view text);
std::string strip_image_label(std::string_view line);
std::optional<std::int64_t> parse_grouped_int(std::string_view text);

struct RankText {
  std::string text;
  std::optional<std::uint32_t> division;
};
std::optional<RankText> parse_rank_line(std::string_view text);

struct WebProfileRead {
  WebProfileFields fields;
  bool found = false;
};
WebProfileRead read_web_profile(std::string_view page);

// The "stats-web" log line for a page and what was read from it.
std::string web_profile_log_line(std::string_view page, const WebProfileRead& read);

// The tracker's name as the fallback texts write it.
inline constexpr const char* kTrackerName = "Tracker Network";

// `key` is trimmed and not empty.
runtime::Task<Result<StatsDocument>> web_profile_fallback(std::string key, std::string player, std::string platform);

}  // namespace varo::news
