#pragma once
// The live scoreboard of a match day, read from the statistics site's short text form; the
// champions history reads past final days through the same fetch.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace varo::algs {

inline constexpr std::size_t kScoreboardCapBytes = 8'388'608;

struct AlgsScoreboardTeam {
  std::uint64_t rank = 0;
  std::string name;
  std::uint32_t score = 0;
};

struct AlgsScoreboard {
  std::string event;
  std::optional<std::string> region, stage, league;
  std::vector<AlgsScoreboardTeam> teams;
  std::vector<std::string> bans;
  std::optional<std::uint32_t> game_number;
  std::string raw;
};

// The query of a filtered request ("fullScores=&gameNumber=&legendsBan=&region=…"), or the
// argument's Chinese refusal.
Result<std::string> scoreboard_query(const std::optional<std::string>& region, const std::optional<std::string>& league,
                                     const std::optional<std::string>& day, const std::optional<std::string>& split);
Result<AlgsScoreboard> parse_scoreboard_text(std::string_view body);
nlohmann::ordered_json scoreboard_json(const AlgsScoreboard& board);

runtime::Task<Result<AlgsScoreboard>> fetch_scoreboard(std::optional<std::string> region,
                                                       std::optional<std::string> league,
                                                       std::optional<std::string> day,
                                                       std::optional<std::string> split);

}  // namespace varo::algs
