#pragma once
// The top ranked tier: per platform the leading players with a cutoff summary, and the daily
// threshold history. Each command fails as a whole with one Chinese text.
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace varo::news::leaderboard {

using json = nlohmann::ordered_json;

inline constexpr std::size_t kLeaderboardLimit = 2'000'000;
inline constexpr std::size_t kHistoryLimit = 100'000;

Result<json> parse_leaderboard(std::string_view body);
Result<json> parse_history(std::string_view body);

runtime::Task<Result<json>> predator_leaderboard();
runtime::Task<Result<json>> predator_history();

}  // namespace varo::news::leaderboard
