#pragma once
// The one JSON shape of a player's statistics, whichever fallback source gave them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace varo::news {

// {"global": {name, uid?, platform, level?, rank{rankName, rankDiv, rankImg, rankScore?},
//  total{kills, damage, wins}}, "legends": {"selected": {LegendName, data[3]}}}
using StatsDocument = nlohmann::ordered_json;

// What the tracker's web page gave away.
struct WebProfileFields {
  std::optional<std::int64_t> rank_points;
  std::optional<std::int64_t> level;
  std::optional<std::int64_t> kills;
  std::optional<std::int64_t> legend_kills;
  std::string rank_text;
  std::string legend;
  std::optional<std::uint32_t> division;
};

// A tracker profile document (already parsed); never fails.
StatsDocument parse_tracker_profile(const nlohmann::ordered_json& document, std::string_view platform);

StatsDocument summarize_web_profile(const WebProfileFields& fields, std::string_view name, std::string_view platform);

}  // namespace varo::news
