#include "news/leaderboard.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "core/text.hpp"
#include "net/request_helpers.hpp"
#include "news/endpoints.hpp"
#include "news/feed_json.hpp"

namespace varo::news::leaderboard {

namespace {

using namespace feedjson;
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// A count that does not fit 32 bits is refused (0) rather than cut to its low bits, which would
// show a made-up figure.
std::uint32_t count32(const json& o, std::string_view key) {
  auto w = whole(o, key);
  return w && *w <= kU32Max ? static_cast<std::uint32_t>(*w) : 0;
}

struct Player {
  std::uint32_t rank = 0;
  std::uint32_t rp = 0;
  bool untracked = false;
  json doc;
};

json summary_of(const json& platform, const std::vector<Player>& players) {
  const json& s = member(platform, "summary");
  if (s.is_object()) {
    return json{{"tracked", count32(s, "tracked")}, {"seats", count32(s, "seats")},
                {"cutoff", count32(s, "cutoff")},   {"cutoffRank", count32(s, "cutoffRank")},
                {"topRp", count32(s, "topRp")},     {"topPlayer", text(s, "topPlayer")}};
  }
  const Player* first = nullptr;
  const Player* last = nullptr;
  std::uint32_t tracked = 0;
  for (const auto& p : players) {
    if (p.untracked) continue;
    ++tracked;
    if (!first) first = &p;
    last = &p;
  }
  return json{{"tracked", tracked},
              {"seats", static_cast<std::uint32_t>(players.size())},
              {"cutoff", last ? last->rp : 0},
              {"cutoffRank", last ? last->rank : 0},
              {"topRp", first ? first->rp : 0},
              {"topPlayer", first ? first->doc["name"].get<std::string>() : std::string()}};
}

json platform_doc(const json& e) {
  std::vector<Player> players;
  for (const auto& p : member(e, "players")) {
    if (!non_empty_object(p)) continue;
    auto rank = whole(p, "rank");
    if (!rank || *rank < 1 || *rank > kU32Max) continue;
    bool untracked = member(p, "untracked") == json(true);
    auto name = text(p, "name");
    if (!untracked && text::trim_unicode(name).empty()) continue;
    auto rp = whole(p, "rp");
    if (!rp || *rp > kU32Max) continue;
    json doc{{"rank", *rank},
             {"name", name},
             {"rp", *rp},
             {"tier", text(p, "tier")},
             {"legend", text(p, "legend")},
             {"platform", text(p, "platform")},
             {"party", text(p, "party")},
             {"status", text(p, "status")},
             {"profilePath", text(p, "profilePath")},
             {"delta24h", signed_int(p, "delta24h").value_or(0)},
             {"lastMatch", signed_int(p, "lastMatch").value_or(0)}};
    if (untracked) doc["untracked"] = true;
    players.push_back(
        Player{static_cast<std::uint32_t>(*rank), static_cast<std::uint32_t>(*rp), untracked, std::move(doc)});
  }
  std::stable_sort(players.begin(), players.end(), [](const Player& a, const Player& b) { return a.rank < b.rank; });
  json summary = summary_of(e, players);
  json list = json::array();
  for (auto& p : players) list.push_back(std::move(p.doc));
  return json{{"platform", text(e, "platform")}, {"players", std::move(list)}, {"summary", std::move(summary)}};
}

bool is_day_shape(const json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.size() != 10) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    bool dash = i == 4 || i == 7;
    if (dash ? s[i] != '-' : (s[i] < '0' || s[i] > '9')) return false;
  }
  return true;
}

}  // namespace

Result<json> parse_leaderboard(std::string_view body) {
  if (body.size() > kLeaderboardLimit) return fail("排行榜数据过大，拒绝加载");
  auto root = feedjson::parse(body);
  if (!root) return fail("排行榜数据解析失败：" + root.error());
  auto version = non_empty_object(*root) ? whole(*root, "schemaVersion") : std::nullopt;
  if (!version) return fail("排行榜数据缺少 schemaVersion");
  if (*version != 1) return fail("排行榜数据版本不支持：" + std::to_string(*version));
  const json& platforms = member(*root, "platforms");
  if (!platforms.is_array()) return fail("排行榜数据缺少 platforms 数组");
  json kept = json::array();
  for (const auto& e : platforms) {
    if (!non_empty_object(e) || text(e, "platform").empty()) continue;
    kept.push_back(platform_doc(e));
  }
  if (kept.empty()) return fail("排行榜数据里没有任何可用平台");
  return json{{"schemaVersion", 1},
              {"source", text(*root, "source")},
              {"sourceNote", text(*root, "sourceNote")},
              {"generatedAt", text(*root, "generatedAt")},
              {"season", text(*root, "season")},
              {"platforms", std::move(kept)}};
}

Result<json> parse_history(std::string_view body) {
  if (body.size() > kHistoryLimit) return fail("猎杀底分历史数据过大，拒绝加载");
  auto root = feedjson::parse(body);
  if (!root) return fail("猎杀底分历史解析失败：" + root.error());
  if (!non_empty_object(*root) || !member(*root, "days").is_array()) return fail("猎杀底分历史缺少 days 数组");
  json days = json::array();
  for (const auto& d : member(*root, "days")) {
    if (!non_empty_object(d) || !is_day_shape(member(d, "day")) || !non_empty_object(member(d, "values"))) continue;
    json values = json::object();
    // Written in byte order of the keys.
    for (const char* key : {"PC", "PS4", "SWITCH", "X1"}) {
      auto v = whole(member(d, "values"), key);
      if (v && *v >= 1 && *v <= kU32Max) values[key] = *v;
    }
    if (values.empty()) continue;
    days.push_back(json{{"day", text(d, "day")}, {"ts", whole(d, "ts").value_or(0)}, {"values", std::move(values)}});
  }
  return days;
}

runtime::Task<Result<json>> predator_leaderboard() {
  auto body = co_await fetch_data_source(endpoints().feed + "/live/leaderboard.json", kLeaderboardLimit);
  if (!body) co_return fail(std::move(body.error()));
  co_return parse_leaderboard(*body);
}

runtime::Task<Result<json>> predator_history() {
  auto body = co_await fetch_data_source(endpoints().feed + "/live/predator-history.json", kHistoryLimit);
  if (!body) co_return fail(std::move(body.error()));
  co_return parse_history(*body);
}

}  // namespace varo::news::leaderboard
