#include "esports/matrix.hpp"

#include <cstdio>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/text.hpp"

namespace varo::algs_matrix {

namespace {

using ojson = nlohmann::ordered_json;
constexpr auto npos = std::string_view::npos;

// The whole trimmed text as an unsigned number of at most `max`, one leading '+' allowed.
std::optional<std::uint64_t> read_number(std::string_view raw, std::uint64_t max) {
  std::string_view s = text::trim_unicode(raw);
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > max) return std::nullopt;
  }
  return v;
}

// The digit run right at `from`, as a game number; none when empty or beyond 64 bits.
std::optional<std::uint64_t> game_number(std::string_view s, std::size_t from, std::size_t* end = nullptr) {
  std::size_t i = from;
  std::uint64_t v = 0;
  bool overflow = false;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    auto d = static_cast<std::uint64_t>(s[i] - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
    else v = v * 10 + d;
    ++i;
  }
  if (end) *end = i;
  if (i == from || overflow) return std::nullopt;
  return v;
}

// Page text may not be UTF-8; what goes into the document always is.
std::string trimmed(std::string_view s) { return text::lossy_utf8(text::trim_unicode(s)); }

std::vector<std::string_view> banners(std::string_view page) {
  constexpr std::string_view kMarker = "replay-banner_container";
  std::vector<std::string_view> out;
  auto at = page.find(kMarker);
  while (at != npos) {
    auto start = at + kMarker.size();
    auto next = page.find(kMarker, start);
    out.push_back(page.substr(start, next == npos ? npos : next - start));
    at = next;
  }
  return out;
}

std::optional<ojson> team_from_row(std::string_view row, std::uint64_t series, bool& all_read) {
  std::vector<std::string_view> cells;
  const std::size_t need = 2 * series + 3;
  for (std::size_t pos = 0;;) {
    auto td = row.find("<td", pos);
    if (td == npos) break;
    auto gt = row.find('>', td);
    if (gt == npos) break;
    auto end = row.find("</td>", gt + 1);
    if (end == npos) break;
    cells.push_back(row.substr(gt + 1, end - gt - 1));
    pos = end + 5;
    if (cells.size() >= need) break;  // further cells are ignored
  }
  if (cells.size() < need) return std::nullopt;
  std::string name;
  std::string_view team = cells[1];
  auto span = team.find("<span");
  auto span_gt = span == npos ? npos : team.find('>', span);
  if (span_gt != npos) {
    auto lt = team.find('<', span_gt + 1);
    name = trimmed(team.substr(span_gt + 1, lt == npos ? npos : lt - span_gt - 1));
  } else {
    name = trimmed(strip_tags(team));
  }
  if (name.empty()) return std::nullopt;
  ojson t = ojson::object();
  t["name"] = name;
  t["total"] = read_number(strip_tags(cells[2]), std::numeric_limits<std::uint32_t>::max()).value_or(0);
  ojson games = ojson::array();
  for (std::uint64_t i = 0; i < series; ++i) {
    auto placement = read_number(strip_tags(cells[3 + 2 * i]), 255);
    auto kills = read_number(strip_tags(cells[4 + 2 * i]), 255);
    if (!placement || !kills) all_read = false;
    auto p = placement.value_or(20);
    auto k = kills.value_or(0);
    games.push_back(ojson{{"p", std::min<std::uint64_t>(p, 20)}, {"k", k}});
  }
  t["games"] = std::move(games);
  return t;
}

void cross_check(const ojson& team) {
  std::uint64_t sum = 0;
  for (const auto& g : team["games"]) {
    auto p = std::max<std::uint64_t>(g["p"].get<std::uint64_t>(), 1);
    sum += g["k"].get<std::uint64_t>() + PLACEMENT_POINTS[p - 1];
  }
  auto total = team["total"].get<std::uint64_t>();
  if (sum == total) return;
  std::string line =
      fmt::format("[algs_matrix] 逐局分与总分不一致（数据源或规则差异）：{} 加总 {} vs 页面 {}，跳过校验",
                  team["name"].get<std::string>(), sum, total);
  std::fprintf(stderr, "%s\n", line.c_str());
  applog::log("debug", "algs_matrix", line);
}

std::optional<std::uint64_t> as_uint(const ojson& v, std::uint64_t max) {
  if (!v.is_number_unsigned()) return std::nullopt;
  auto n = v.get<std::uint64_t>();
  if (n > max) return std::nullopt;
  return n;
}

// An object, or an array of its values in `keys` order, as a member lookup; none for anything else.
std::optional<std::vector<const ojson*>> members(const ojson& v, std::initializer_list<const char*> keys) {
  std::vector<const ojson*> out;
  if (v.is_object()) {
    for (const char* k : keys) {
      auto it = v.find(k);
      out.push_back(it == v.end() ? nullptr : &*it);
    }
  } else if (v.is_array()) {
    std::size_t i = 0;
    for (auto it = keys.begin(); it != keys.end(); ++it, ++i) out.push_back(i < v.size() ? &v[i] : nullptr);
    if (v.size() > keys.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return out;
}

std::optional<ojson> read_text_list(const ojson* v) {
  ojson out = ojson::array();
  if (!v) return out;
  if (!v->is_array()) return std::nullopt;
  for (const auto& e : *v) {
    if (!e.is_null() && !e.is_string()) return std::nullopt;
    out.push_back(e);
  }
  return out;
}

}  // namespace

std::string site_origin() { return "https://stats.varolegends.gg"; }

std::string matrix_page_url(std::string_view split, std::string_view league_segment, std::string_view region,
                            std::string_view stage, std::string_view day) {
  std::string stage_path;
  for (char c : stage) {
    if (c == ' ') stage_path += "%20";
    else stage_path.push_back(c);
  }
  return fmt::format("{}/algs/{}/{}/{}/{}/{}", site_origin(), split, league_segment, region, stage_path, day);
}

std::string strip_tags(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  bool in_tag = false;
  for (char c : html) {
    if (c == '<') in_tag = true;
    else if (c == '>') in_tag = false;
    else if (!in_tag) out.push_back(c);
  }
  return out;
}

Result<ojson> parse_matrix_page(std::string_view page, bool* every_cell_read) {
  auto marker = page.find("score-matrix");
  if (marker == npos) return fail(kNoMatrixMarker);
  auto tbody = page.find("<tbody>", marker);
  std::size_t body_start = tbody == npos ? marker : tbody + 7;

  constexpr std::string_view kGameCell = "score-matrix_cell-game";
  std::uint64_t series = 0;
  std::string_view head = page.substr(0, body_start);
  for (auto at = head.find(kGameCell); at != npos; at = head.find(kGameCell, at + kGameCell.size())) ++series;
  if (series == 0) return fail(kNoGamesYet);

  auto body_end = page.find("</tbody>", body_start);
  std::string_view body = page.substr(body_start, body_end == npos ? npos : body_end - body_start);
  ojson teams = ojson::array();
  bool all_read = true;
  auto tr = body.find("<tr>");
  while (tr != npos) {
    auto start = tr + 4;
    auto next = body.find("<tr>", start);
    std::string_view row = body.substr(start, next == npos ? npos : next - start);
    tr = next;
    if (row.find("score-matrix_cell-rank") == npos) continue;
    if (auto team = team_from_row(row, series, all_read)) teams.push_back(std::move(*team));
  }
  if (teams.empty()) return fail(kNoTeamRows);
  for (const auto& t : teams) cross_check(t);
  if (every_cell_read) *every_cell_read = all_read;

  const auto games = static_cast<std::size_t>(series);
  ojson bans(games, nullptr);
  ojson maps(games, nullptr);
  auto pieces = banners(page);
  for (auto banner : pieces) {
    auto game = banner.find("Game #");
    if (game == npos) continue;
    auto n = game_number(banner, game + 6);
    if (!n || *n == 0 || *n > series) continue;
    auto ban = banner.find("Ban:");
    if (ban == npos) continue;
    auto lt = banner.find('<', ban + 4);
    auto text = trimmed(banner.substr(ban + 4, lt == npos ? npos : lt - ban - 4));
    if (!text.empty()) bans[static_cast<std::size_t>(*n - 1)] = std::move(text);
  }
  for (auto banner : pieces) {
    auto at = banner.find("replay-banner_title");
    if (at == npos) at = banner.find("<h3");
    if (at == npos) continue;
    auto gt = banner.find('>', at);
    if (gt == npos) continue;
    auto end = banner.find("</h3>", gt + 1);
    if (end == npos) continue;
    auto title = trimmed(strip_tags(banner.substr(gt + 1, end - gt - 1)));
    if (title.empty()) continue;
    auto game = title.find("Game #");
    if (game == npos) continue;
    std::size_t digits_end = 0;
    auto n = game_number(title, game + 6, &digits_end);
    if (!n || *n == 0) continue;
    auto dash = title.find(" - ", digits_end);
    if (dash == npos) continue;
    auto map = trimmed(std::string_view(title).substr(dash + 3));
    if (!map.empty() && *n <= series) maps[static_cast<std::size_t>(*n - 1)] = std::move(map);
  }

  ojson doc = ojson::object();
  doc["series"] = series;
  doc["teams"] = std::move(teams);
  doc["bans_by_game"] = std::move(bans);
  doc["maps_by_game"] = std::move(maps);
  return doc;
}

std::optional<ojson> read_matrix_document(const ojson& doc) {
  auto top = members(doc, {"series", "teams", "bans_by_game", "maps_by_game"});
  if (!top) return std::nullopt;
  const auto& m = *top;
  if (!m[0] || !m[1] || !m[1]->is_array()) return std::nullopt;
  auto series = as_uint(*m[0], std::numeric_limits<std::uint32_t>::max());
  if (!series) return std::nullopt;
  ojson teams = ojson::array();
  for (const auto& t : *m[1]) {
    auto tm = members(t, {"name", "total", "games"});
    if (!tm || !(*tm)[0] || !(*tm)[1] || !(*tm)[2] || !(*tm)[0]->is_string() || !(*tm)[2]->is_array())
      return std::nullopt;
    auto total = as_uint(*(*tm)[1], std::numeric_limits<std::uint32_t>::max());
    if (!total) return std::nullopt;
    ojson games = ojson::array();
    for (const auto& g : *(*tm)[2]) {
      auto gm = members(g, {"p", "k"});
      if (!gm || !(*gm)[0] || !(*gm)[1]) return std::nullopt;
      auto p = as_uint(*(*gm)[0], 255);
      auto k = as_uint(*(*gm)[1], 255);
      if (!p || !k) return std::nullopt;
      games.push_back(ojson{{"p", *p}, {"k", *k}});
    }
    teams.push_back(ojson{{"name", *(*tm)[0]}, {"total", *total}, {"games", std::move(games)}});
  }
  auto bans = read_text_list(m[2]);
  auto maps = read_text_list(m[3]);
  if (!bans || !maps) return std::nullopt;
  ojson out = ojson::object();
  out["series"] = *series;
  out["teams"] = std::move(teams);
  out["bans_by_game"] = std::move(*bans);
  out["maps_by_game"] = std::move(*maps);
  return out;
}

}  // namespace varo::algs_matrix
