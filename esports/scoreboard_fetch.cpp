#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "esports/matrix.hpp"
#include "esports/scoreboard.hpp"
#include "net/http_client.hpp"
#include "net/request_helpers.hpp"

namespace varo::algs {

namespace {

// Display name to the site's league id; only the left column is an argument.
constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kLeagues = {{
    {"EWC", "EWC"},
    {"LCQ", "LCQ"},
    {"PLQ", "PLQ"},
    {"BLGS", "BLGS"},
    {"ALGS Open", "ALGS-Open"},
    {"Pro League", "Pro-League"},
    {"ALGS Playoffs", "ALGS-Playoffs"},
    {"ENC Qualifiers", "ENC-Qualifiers"},
    {"Solos Showdown", "Solos-Showdown"},
    {"ALGS Championship", "ALGS-Championships"},
}};
constexpr std::array<std::string_view, 6> kRegions = {"Global", "APAC_N", "APAC_S", "NA", "SA", "EMEA"};
constexpr std::array<std::string_view, 10> kDays = {"Day1", "Day2", "Day3", "Day4", "Day5",
                                                    "Day6", "Day7", "Day8", "Day9", "Finals"};
constexpr std::array<std::string_view, 9> kSplits = {"Y3-Split1", "Y3-Split2", "Y4-Split1", "Y4-Split2", "Y5-Split1",
                                                     "Y5-Split2", "Y6-Split1", "Y6-Split2", "Ghost"};
bool no_filter(const std::optional<std::string>& v) { return !v || v->empty() || *v == "Latest"; }

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

}  // namespace

Result<std::string> scoreboard_query(const std::optional<std::string>& region, const std::optional<std::string>& league,
                                     const std::optional<std::string>& day, const std::optional<std::string>& split) {
  net::Pairs pairs = {{"fullScores", ""}, {"gameNumber", ""}, {"legendsBan", ""}};
  if (!no_filter(region)) {
    if (!listed(kRegions, *region)) return fail(fmt::format("无效的赛区参数：{}", *region));
    pairs.emplace_back("region", *region);
  }
  if (!no_filter(league)) {
    auto it = std::find_if(kLeagues.begin(), kLeagues.end(), [&](const auto& l) { return l.first == *league; });
    if (it == kLeagues.end()) return fail(fmt::format("无效的赛事参数：{}", *league));
    pairs.emplace_back("league", std::string(it->second));
  }
  if (!no_filter(day)) {
    if (!listed(kDays, *day)) return fail(fmt::format("无效的赛程参数：{}", *day));
    pairs.emplace_back("day", *day);
  }
  if (!no_filter(split)) {
    if (!listed(kSplits, *split)) return fail(fmt::format("无效的赛季参数：{}", *split));
    pairs.emplace_back("split", *split);
  }
  const std::string url = net::url_with_query("/", pairs);
  return url.substr(url.find('?') + 1);
}

runtime::Task<Result<AlgsScoreboard>> fetch_scoreboard(std::optional<std::string> region,
                                                       std::optional<std::string> league,
                                                       std::optional<std::string> day,
                                                       std::optional<std::string> split) {
  auto query = scoreboard_query(region, league, day, split);
  if (!query) co_return fail(query.error());
  auto body = co_await fetch_data_source(algs_matrix::site_origin() + "/algs/public-api/twitch.php?" + *query,
                                         kScoreboardCapBytes);
  if (!body) co_return fail(body.error());
  co_return parse_scoreboard_text(*body);
}

}  // namespace varo::algs
