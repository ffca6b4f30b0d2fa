#include "news/web_profile.hpp"

#include <charconv>

#include <fmt/format.h>

#include "core/text.hpp"

namespace varo::news {

namespace {
using json = nlohmann::ordered_json;

bool is_rank_word(std::string_view w) {
  for (std::string_view r : {"Gold", "Bronze", "Silver", "Master", "Diamond", "Platinum"})
    if (w == r) return true;
  return false;
}

std::optional<std::uint32_t> parse_u32(std::string_view w) {
  if (w.starts_with('+')) w.remove_prefix(1);
  if (w.empty() || w.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  if (ec != std::errc() || p != w.data() + w.size()) return std::nullopt;
  return v;
}

std::string_view after_kills(std::string_view s) {
  while (s.starts_with("Kills ")) s.remove_prefix(6);
  return s;
}

std::optional<double> parse_float(std::string_view w) {
  if (w.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  if (ec != std::errc() || p != w.data() + w.size()) return std::nullopt;
  return v;
}

template <class T>
std::string some(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}
}  // namespace

std::vector<std::string> clean_page_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    std::string kept;
    std::string_view rest = line;
    while (true) {
      auto img = rest.find("![");
      if (img == std::string_view::npos) {
        kept.append(rest);
        break;
      }
      kept.append(rest.substr(0, img));
      auto mid = rest.find("](", img + 2);
      auto close = mid == std::string_view::npos ? std::string_view::npos : rest.find(')', mid + 2);
      if (close == std::string_view::npos) {
        kept.append(rest.substr(img));
        break;
      }
      kept.append(rest.substr(img + 2, mid - img - 2));
      rest = rest.substr(close + 1);
    }
    std::string joined;
    for (auto w : text::split_unicode_ws(kept)) {
      if (!joined.empty()) joined.push_back(' ');
      joined.append(w);
    }
    if (!joined.empty() && !joined.starts_with("![") && !joined.starts_with("[About") &&
        !joined.starts_with("Premium users"))
      out.push_back(std::move(joined));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string strip_image_label(std::string_view line) {
  if (line.size() > 5 && line.starts_with("Image ")) {
    auto rest = line.substr(6);
    if (auto p = rest.find(": "); p != std::string_view::npos)
      return std::string(text::trim_unicode(rest.substr(p + 2)));
  }
  return std::string(line);
}

std::optional<std::int64_t> parse_grouped_int(std::string_view text) {
  std::string s;
  for (char c : text)
    if (c != ',') s.push_back(c);
  std::string_view v = s;
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty() || v.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::string digits = neg ? "-" + std::string(v) : std::string(v);
  std::int64_t out = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return out;
}

std::optional<RankText> parse_rank_line(std::string_view text) {
  const std::string s = strip_image_label(text);
  if (s == "Varo Predator") return RankText{"Varo Predator", std::nullopt};
  const auto words = text::split_unicode_ws(s);
  if (words.empty() || !is_rank_word(words[0])) return std::nullopt;
  if (words.size() == 1) return RankText{std::string(words[0]), std::nullopt};
  if (words.size() > 2) return std::nullopt;
  auto n = parse_u32(words[1]);
  if (!n || *n < 1 || *n > 4) return std::nullopt;
  return RankText{fmt::format("{} {}", words[0], *n), *n};
}

namespace {

using Lines = std::vector<std::string>;
using Words = std::vector<std::string_view>;

// A rank with its points, and the line that shows the points.
struct RankCandidate {
  RankText rank;
  std::size_t line;
  std::int64_t points;
};

// Every "<points> RP" line with a rank before the points or on one of the four lines above.
std::vector<RankCandidate> rank_candidates(const Lines& L) {
  std::vector<RankCandidate> candidates;
  for (std::size_t i = 0; i < L.size(); ++i) {
    auto rp = L[i].find(" RP");
    if (rp == std::string::npos) continue;
    std::string_view head = std::string_view(L[i]).substr(0, rp);
    auto sp = head.rfind(' ');
    std::string_view tok = sp == std::string_view::npos ? head : head.substr(sp + 1);
    auto points = parse_grouped_int(tok);
    if (!points || *points < 0) continue;
    std::string_view before = head.substr(0, head.size() - tok.size());
    while (!before.empty() && (before.back() == ' ' || before.back() == '\t')) before.remove_suffix(1);
    std::optional<RankText> rank;
    if (!before.empty()) rank = parse_rank_line(before);
    for (std::size_t k = 1; !rank && k <= 4 && k <= i; ++k) rank = parse_rank_line(strip_image_label(L[i - k]));
    if (rank) candidates.push_back({std::move(*rank), i, *points});
  }
  return candidates;
}

std::optional<std::size_t> first_containing(const Lines& L, std::string_view what) {
  for (std::size_t i = 0; i < L.size(); ++i)
    if (L[i].find(what) != std::string::npos) return i;
  return std::nullopt;
}

// The first rank with points after the "Ratings" heading; false when there is none.
bool read_ratings_rank(const Lines& L, const std::vector<RankCandidate>& candidates, WebProfileFields& f) {
  auto R = first_containing(L, "Ratings");
  if (!R) return false;
  for (const auto& c : candidates)
    if (c.line > *R) {
      f.rank_text = c.rank.text;
      f.division = c.rank.division;
      f.rank_points = c.points;
      return true;
    }
  return false;
}

// The level and the kills, the first of each from line `from` on.
void read_level_and_kills(const Lines& L, std::size_t from, WebProfileFields& f) {
  for (std::size_t i = from; i < L.size(); ++i)
    if (L[i].starts_with("Level "))
      if (auto v = parse_grouped_int(std::string_view(L[i]).substr(6))) {
        f.level = v;
        break;
      }
  for (std::size_t i = from; i < L.size(); ++i)
    if (L[i].starts_with("Kills ")) {
      f.kills = parse_grouped_int(after_kills(L[i]));
      break;
    }
}

// A legend's name: one or two capitalised words of letters that name no rank.
bool looks_like_legend(const std::string& s, const Words& words) {
  bool candidate = (words.size() == 1 || words.size() == 2) && s != "Varo Predator";
  for (auto w : words) {
    if (!candidate) break;
    candidate = w.size() >= 2 && w[0] >= 'A' && w[0] <= 'Z' && !is_rank_word(w);
    for (char c : w) candidate = candidate && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
  }
  return candidate;
}

// The legend marked "Current" within three lines after its name, and the kills that follow it.
void read_current_legend(const Lines& L, std::size_t from, WebProfileFields& f) {
  for (std::size_t j = from; j < L.size(); ++j) {
    const std::string s = strip_image_label(L[j]);
    if (!looks_like_legend(s, text::split_unicode_ws(s))) continue;
    bool current = false;
    for (std::size_t k = j + 1; k <= j + 3 && k < L.size(); ++k)
      current = current || strip_image_label(L[k]).starts_with("Current");
    if (!current) continue;
    f.legend = s;
    for (std::size_t k = j + 1; k < L.size(); ++k) {
      const std::string t = strip_image_label(L[k]);
      if (!t.starts_with("Kills ")) continue;
      if (auto v = parse_grouped_int(after_kills(t))) {
        f.legend_kills = v;
        break;
      }
    }
    break;
  }
}

// The hours of the first "<n> <unit>(s) ago" among a line's words.
std::optional<double> hours_ago(const Words& words) {
  static const std::pair<std::string_view, double> kUnits[] = {{"day", 24},    {"hour", 1},    {"week", 168},
                                                               {"year", 8760}, {"month", 720}, {"minute", 1.0 / 60}};
  std::optional<double> hours;
  for (std::size_t k = 2; k < words.size() && !hours; ++k) {
    if (words[k] != "ago") continue;
    auto x = parse_float(words[k - 2]);
    if (!x) continue;
    std::string_view unit = words[k - 1];
    while (unit.ends_with('s')) unit.remove_suffix(1);
    for (auto [name, factor] : kUnits)
      if (unit == name) hours = *x * factor;
  }
  return hours;
}

// The rank of a battle in the recent matches from line `from` on, if one was played within a week.
void read_recent_match_rank(const Lines& L, std::size_t from, WebProfileFields& f) {
  for (std::size_t i = from; i < L.size() && f.rank_text.empty(); ++i) {
    const auto words = text::split_unicode_ws(L[i]);
    if (words.size() < 3) continue;
    for (std::size_t w = 0; w < words.size(); ++w) {
      std::string rank;
      std::optional<std::uint32_t> div;
      std::size_t n = 0;
      if (words[w] == "Varo" && w + 1 < words.size() && words[w + 1] == "Predator") {
        rank = "Varo Predator";
        n = w + 2;
      } else if (is_rank_word(words[w])) {
        rank = std::string(words[w]);
        if (w + 1 < words.size())
          if (auto d = parse_u32(words[w + 1]); d && *d < 5) div = d;
        n = div ? w + 2 : w + 1;
      } else {
        continue;
      }
      if (n >= words.size() || words[n].size() < 6 || !words[n].starts_with("Battle")) continue;
      const std::optional<double> hours = hours_ago(words);
      if (!hours) continue;
      if (*hours <= 168) {
        f.rank_text = div && rank != "Varo Predator" ? fmt::format("{} {}", rank, *div) : rank;
        f.division = div;
        break;
      }
    }
  }
}

}  // namespace

WebProfileRead read_web_profile(std::string_view page) {
  const auto L = clean_page_lines(page);
  WebProfileRead out;
  auto& f = out.fields;

  const std::vector<RankCandidate> candidates = rank_candidates(L);
  const bool ratings_rank = read_ratings_rank(L, candidates, f);
  const auto overview = first_containing(L, "Lifetime Overview");
  const std::size_t O = overview.value_or(0);
  const auto M = first_containing(L, "Recent Matches");
  read_level_and_kills(L, O, f);
  if (overview) read_current_legend(L, O, f);

  if (!ratings_rank && !f.kills && !f.level) return WebProfileRead{};
  out.found = true;
  if (f.rank_text.empty() && M) read_recent_match_rank(L, *M, f);
  return out;
}

std::string web_profile_log_line(std::string_view page, const WebProfileRead& read) {
  const auto& f = read.fields;
  auto has = [&](std::string_view what) { return page.find(what) != std::string_view::npos ? "true" : "false"; };
  const std::optional<std::int64_t> none;
  return fmt::format(
      "网页备用源解析：原文 {} 字符；含RecentMatches={}；含Diamond={}；含RP标记={}；解析结果 段位='{}' 分段={} RP={} 等级={} 击杀={} 传奇='{}'",
      page.size(), has("Recent Matches"), has("Diamond"), has(" RP"), read.found ? f.rank_text : "<无>",
      read.found ? some(f.division) : "None", some(read.found ? f.rank_points : none),
      some(read.found ? f.level : none), some(read.found ? f.kills : none), read.found ? f.legend : "<无>");
}

}  // namespace varo::news
