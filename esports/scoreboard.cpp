#include "esports/scoreboard.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/text.hpp"

namespace varo::algs {

namespace {

using ojson = nlohmann::ordered_json;

constexpr std::array<std::string_view, 9> kHeaderRegions = {"NA",     "SA",       "EMEA",       "Global",    "APAC_N",
                                                            "APAC_S", "Americas", "APAC North", "APAC South"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

std::string trim(std::string_view s) { return std::string(text::trim_unicode(s)); }

std::optional<std::uint32_t> unsigned_number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

std::vector<std::string_view> split_commas(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto p = s.find(',', start);
    out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

std::optional<std::string> non_empty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

}  // namespace

Result<AlgsScoreboard> parse_scoreboard_text(std::string_view body) {
  AlgsScoreboard board;
  board.raw = trim(body);
  if (board.raw.empty()) return fail("数据源返回了空内容，可能暂无进行中的赛事。");
  std::string_view copy = board.raw;
  if (auto tail = copy.rfind("| Powered by ALS"); tail != std::string_view::npos) copy = copy.substr(0, tail);

  std::string scores;
  if (auto bans_at = copy.find("| Bans:"); bans_at != std::string_view::npos) {
    scores = trim(copy.substr(0, bans_at));
    const std::string ban_part = trim(copy.substr(bans_at + std::string_view("| Bans:").size()));
    const std::string_view bp = ban_part;
    if (auto g = bp.find("(Game #"); g != std::string_view::npos) {
      auto after = bp.substr(g + std::string_view("(Game #").size());
      if (auto close = after.find(')'); close != std::string_view::npos)
        board.game_number = unsigned_number(text::trim_unicode(after.substr(0, close)));
    }
    auto list = bp.substr(0, bp.find("(Game"));
    for (auto piece : split_commas(list)) {
      auto name = trim(piece);
      if (!name.empty()) board.bans.push_back(std::move(name));
    }
  } else {
    scores = std::string(copy);
  }

  const std::string_view sv = scores;
  auto sep = sv.find("---");
  if (sep == std::string_view::npos) return fail("数据源格式无法识别（缺少比分分隔符），请稍后重试。");
  const std::string title = trim(sv.substr(0, sep));
  const std::string entries = trim(sv.substr(sep + 3));
  for (auto piece : split_commas(entries)) {
    auto entry = text::trim_unicode(piece);
    if (entry.empty()) continue;
    auto colon = entry.rfind(':');
    if (colon == std::string_view::npos) continue;
    auto name = trim(entry.substr(0, colon));
    if (name.empty()) continue;
    auto points = unsigned_number(text::trim_unicode(entry.substr(colon + 1)));
    board.teams.push_back({board.teams.size() + 1, std::move(name), points.value_or(0)});
  }
  if (title.empty() && board.teams.empty()) return fail("数据源返回内容无法解析，请稍后重试。");

  const std::string_view t = title;
  std::string first;
  if (auto dash = t.find(" - "); dash != std::string_view::npos) {
    board.league = non_empty(trim(t.substr(dash + 3)));
    first = trim(t.substr(0, dash));
  } else {
    first = title;
  }
  const std::string_view f = first;
  if (auto colon = f.find(':');
      colon != std::string_view::npos && listed(kHeaderRegions, text::trim_unicode(f.substr(0, colon)))) {
    board.region = trim(f.substr(0, colon));
    board.stage = non_empty(trim(f.substr(colon + 1)));
  } else {
    board.stage = non_empty(first);
  }
  board.event = title;
  return board;
}

ojson scoreboard_json(const AlgsScoreboard& b) {
  auto opt = [](const std::optional<std::string>& v) { return v ? ojson(*v) : ojson(nullptr); };
  ojson teams = ojson::array();
  for (const auto& t : b.teams) teams.push_back(ojson{{"rank", t.rank}, {"name", t.name}, {"score", t.score}});
  ojson o = ojson::object();
  o["event"] = b.event;
  o["region"] = opt(b.region);
  o["stage"] = opt(b.stage);
  o["league"] = opt(b.league);
  o["teams"] = std::move(teams);
  o["bans"] = b.bans;
  o["game_number"] = b.game_number ? ojson(*b.game_number) : ojson(nullptr);
  o["raw"] = b.raw;
  return o;
}

}  // namespace varo::algs
