#pragma once
// The player-statistics lookup: the statistics API by UID and by name, the tracker API, the
// tracker's web page through the extract service, and the publisher's API for the player's UID.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "net/route_fetch.hpp"

namespace varo::news {

struct PlayerStatsArgs {
  std::string key;
  std::string player;
  std::string platform;
  std::optional<std::string> trn_key;
  std::optional<std::string> tavily_key;
  std::optional<std::string> uid_hint;
};

// {"source", "data"} or the joined text of every source's failure.
runtime::Task<Result<nlohmann::ordered_json>> player_stats(PlayerStatsArgs args);

// The tracker's anti-bot page, which counts as a failed route.
bool is_tracker_block_page(std::uint16_t status, const std::string& body);

// The publisher's query for the season event.
QueryPairs recap_query();

// The publisher's season event the recap and the UID step ask about.
inline constexpr const char* kRecapEventName = "VARO_S29_5h7gN9Ps22";

}  // namespace varo::news
