#include "esports/bracket.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/json_strict.hpp"

namespace varo::algs_matrix {

namespace {

using ojson = nlohmann::ordered_json;

struct RankingRow {
  std::string team;
  std::uint32_t score = 0;
  std::uint32_t wins = 0;
  std::optional<std::string> group;
};

struct Team {
  std::string name;
  std::uint32_t score = 0;
  std::uint32_t wins = 0;
};

constexpr std::array<std::string_view, 6> kSeries = {"AvB", "CvD", "BvD", "AvC", "BvC", "AvD"};
struct GroupSeries {
  std::string_view letter;
  std::array<std::string_view, 3> series;
};
constexpr std::array<GroupSeries, 4> kGroups = {{{"A", {"AvB", "AvC", "AvD"}},
                                                 {"B", {"AvB", "BvD", "BvC"}},
                                                 {"C", {"CvD", "AvC", "BvC"}},
                                                 {"D", {"CvD", "BvD", "AvD"}}}};

std::optional<std::uint32_t> as_u32(const ojson& v) {
  if (!v.is_number_unsigned()) return std::nullopt;
  auto n = v.get<std::uint64_t>();
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// The attribute's value by the page's rule: name directly followed by "=" and a quote, up to the
// same quote; none when unquoted or unclosed.
std::optional<std::string_view> attribute(std::string_view tag, std::string_view name) {
  std::string needle = std::string(name) + "=";
  auto at = tag.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t q = at + needle.size();
  if (q >= tag.size() || (tag[q] != '"' && tag[q] != '\'')) return std::nullopt;
  auto end = tag.find(tag[q], q + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return tag.substr(q + 1, end - q - 1);
}

std::optional<std::vector<RankingRow>> read_rows(const ojson& list) {
  if (!list.is_array()) return std::nullopt;
  std::vector<RankingRow> rows;
  for (const auto& r : list) {
    if (!r.is_object()) return std::nullopt;
    RankingRow row;
    auto name = r.find("teamName");
    auto score = r.find("score");
    if (name == r.end() || !name->is_string() || score == r.end()) return std::nullopt;
    row.team = name->get<std::string>();
    auto s = as_u32(*score);
    if (!s) return std::nullopt;
    row.score = *s;
    if (auto w = r.find("wins"); w != r.end()) {
      auto n = as_u32(*w);
      if (!n) return std::nullopt;
      row.wins = *n;
    }
    if (auto g = r.find("groupLetter"); g != r.end() && !g->is_null()) {
      if (!g->is_string()) return std::nullopt;
      row.group = g->get<std::string>();
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The rows of one "data-rankings" value: "rankings", else "top10" then "bottom10".
std::optional<std::vector<RankingRow>> read_rankings(std::string_view raw) {
  std::string decoded;
  decoded.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) {
    if (raw.substr(i).starts_with("&quot;")) {
      decoded.push_back('"');
      i += 6;
    } else {
      decoded.push_back(raw[i++]);
    }
  }
  auto doc = jsonutil::parse_strict(decoded);
  if (!doc || !doc->value.is_object()) return std::nullopt;
  std::map<std::string, std::vector<RankingRow>> lists;
  for (const char* key : {"rankings", "top10", "bottom10"}) {
    auto it = doc->value.find(key);
    if (it == doc->value.end()) continue;
    auto rows = read_rows(*it);
    if (!rows) return std::nullopt;
    lists[key] = std::move(*rows);
  }
  if (!lists["rankings"].empty()) return std::move(lists["rankings"]);
  auto rows = std::move(lists["top10"]);
  for (auto& r : lists["bottom10"]) rows.push_back(std::move(r));
  return rows;
}

std::optional<std::map<std::string, std::vector<std::string>>> read_teams_by_group(std::string_view page) {
  constexpr std::string_view kMarker = "window.playoffsTeamsByGroup = ";
  auto at = page.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  auto start = at + kMarker.size();
  auto end = page.find("};", start);
  if (end == std::string_view::npos) return std::nullopt;
  ojson doc = ojson::parse(page.substr(start, end + 1 - start), nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || doc.empty()) return std::nullopt;
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [group, names] : doc.items()) {
    if (!names.is_array()) return std::nullopt;
    std::vector<std::string> list;
    for (const auto& n : names) {
      if (!n.is_string()) return std::nullopt;
      list.push_back(n.get<std::string>());
    }
    out[group] = std::move(list);
  }
  return out;
}

ojson team_json(const Team& t) { return ojson{{"name", t.name}, {"score", t.score}, {"wins", t.wins}}; }

ojson stage_json(const std::vector<RankingRow>* rows) {
  ojson out = ojson::array();
  if (!rows) return out;
  std::vector<Team> teams;
  for (const auto& r : *rows) teams.push_back({r.team, r.score, r.wins});
  std::stable_sort(teams.begin(), teams.end(), [](const Team& a, const Team& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.name < b.name;
  });
  for (const auto& t : teams) out.push_back(team_json(t));
  return out;
}

bool is_team(const ojson& t) {
  if (!t.is_object()) return false;
  auto name = t.find("name");
  auto score = t.find("score");
  auto wins = t.find("wins");
  return name != t.end() && name->is_string() && score != t.end() && as_u32(*score) && wins != t.end() && as_u32(*wins);
}

bool is_team_list(const ojson& v) {
  return v.is_array() && std::all_of(v.begin(), v.end(), [](const ojson& t) { return is_team(t); });
}

bool is_team_map(const ojson& v) {
  if (!v.is_object()) return false;
  for (const auto& [k, list] : v.items())
    if (!is_team_list(list)) return false;
  return true;
}

}  // namespace

Result<ojson> parse_bracket_page(std::string_view page) {
  std::unordered_map<std::string, std::vector<RankingRow>> table;
  for (std::size_t pos = 0;;) {
    auto open = page.find("<a ", pos);
    if (open == std::string_view::npos) break;
    auto close = page.find('>', open);
    if (close == std::string_view::npos) break;
    pos = close;
    std::string_view tag = page.substr(open, close - open);
    auto rankings = attribute(tag, "data-rankings");
    auto bracket = attribute(tag, "data-bracket");
    if (!rankings || !bracket || bracket->empty()) continue;
    auto rows = read_rankings(*rankings);
    if (!rows || rows->empty()) continue;
    table[std::string(*bracket)] = std::move(*rows);
  }
  if (table.empty()) return fail(kNoBracketData);

  auto by_group = read_teams_by_group(page);
  if (!by_group) {
    by_group.emplace();
    for (const auto& [key, rows] : table)
      for (const auto& r : rows) {
        if (!r.group || r.group->size() != 1 || (*r.group)[0] < 'A' || (*r.group)[0] > 'D') continue;
        auto& list = (*by_group)[*r.group];
        if (std::find(list.begin(), list.end(), r.team) == list.end()) list.push_back(r.team);
      }
  }

  unsigned present = 0;
  for (const auto& g : kGroups)
    for (auto s : g.series) present += table.contains(std::string(s));
  const unsigned threshold = present == 0 ? 1 : std::min(present, 2u);

  ojson groups = ojson::object();
  for (const auto& g : kGroups) {
    auto names = by_group->find(std::string(g.letter));
    if (names == by_group->end()) continue;
    struct Total {
      unsigned seen = 0;
      std::uint32_t score = 0, wins = 0;
    };
    std::unordered_map<std::string, Total> totals;
    for (auto s : g.series) {
      auto rows = table.find(std::string(s));
      if (rows == table.end()) continue;
      for (const auto& r : rows->second) {
        auto& t = totals[r.team];
        ++t.seen;
        t.score += r.score;
        t.wins += r.wins;
      }
    }
    std::vector<Team> teams;
    for (const auto& name : names->second) {
      auto t = totals.find(name);
      if (t != totals.end() && t->second.seen >= threshold) teams.push_back({name, t->second.score, t->second.wins});
    }
    // Fewer wins rank higher on equal score: the site's own order.
    std::stable_sort(teams.begin(), teams.end(), [](const Team& a, const Team& b) {
      if (a.score != b.score) return a.score > b.score;
      if (a.wins != b.wins) return a.wins < b.wins;
      return a.name < b.name;
    });
    ojson list = ojson::array();
    for (const auto& t : teams) list.push_back(team_json(t));
    groups[std::string(g.letter)] = std::move(list);
  }

  ojson series = ojson::object();
  for (auto s : kSeries)
    if (auto rows = table.find(std::string(s)); rows != table.end()) series[std::string(s)] = stage_json(&rows->second);

  auto stage = [&](const char* key) {
    auto rows = table.find(key);
    return stage_json(rows == table.end() ? nullptr : &rows->second);
  };
  ojson doc = ojson::object();
  doc["groups"] = std::move(groups);
  doc["series"] = std::move(series);
  doc["survivor"] = stage("Survivor");
  doc["finals"] = stage("Finals");
  return doc;
}

bool is_bracket_document(const ojson& doc) {
  if (!doc.is_object()) return false;
  for (const char* k : {"groups", "series", "survivor", "finals"})
    if (!doc.contains(k)) return false;
  return is_team_map(doc["groups"]) && is_team_map(doc["series"]) && is_team_list(doc["survivor"]) &&
         is_team_list(doc["finals"]);
}

}  // namespace varo::algs_matrix
