#include "news/stats_document.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "core/text.hpp"

namespace varo::news {

namespace {
using json = nlohmann::ordered_json;

const json* member(const json* x, const char* name) {
  if (!x || !x->is_object()) return nullptr;
  auto it = x->find(name);
  return it == x->end() ? nullptr : &*it;
}

std::string text_member(const json* x, const char* name) {
  const json* m = member(x, name);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// Whole numbers as integers (clamped at the top of the 64-bit range), the rest as floats.
std::optional<json> normalised(const json* v) {
  if (!v || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  constexpr double k2p63 = 9223372036854775808.0;
  if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= k2p63) {
    if (d >= k2p63) return json(std::numeric_limits<std::int64_t>::max());
    return json(static_cast<std::int64_t>(d));
  }
  return json(d);
}

std::optional<std::uint32_t> division_of(std::string_view rank_name) {
  const auto words = text::split_unicode_ws(rank_name);
  if (words.empty()) return std::nullopt;
  std::string_view w = words.back();
  if (w.starts_with('+')) w.remove_prefix(1);
  if (w.empty() || w.size() > 9 || w.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  const auto n = std::stoul(std::string(w));
  if (n < 1 || n > 4) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

json with_value(std::optional<json> v) {
  json o = json::object();
  if (v) o["value"] = std::move(*v);
  return o;
}

json legend_items(const std::array<std::optional<json>, 3>& values) {
  json data = json::array();
  const char* names[] = {"Kills", "Damage", "Wins"};
  for (std::size_t i = 0; i < 3; ++i) {
    json item = {{"name", names[i]}};
    if (values[i]) item["value"] = *values[i];
    data.push_back(std::move(item));
  }
  return data;
}
}  // namespace

StatsDocument parse_tracker_profile(const json& document, std::string_view platform) {
  const json* data = member(&document, "data");
  const json* segments = member(data, "segments");
  if (segments && !segments->is_array()) segments = nullptr;

  const json* overview = nullptr;
  std::vector<const json*> legends;
  if (segments)
    for (const auto& s : *segments) {
      const json* type = member(&s, "type");
      if (!type || !type->is_string()) continue;
      if (!overview && *type == "overview") overview = &s;
      if (*type == "legend") legends.push_back(&s);
    }
  const json* stats = member(overview, "stats");
  if (stats && !stats->is_object()) stats = nullptr;
  const json* attributes = member(overview, "attributes");
  if (attributes && !attributes->is_object()) attributes = nullptr;

  std::string name;
  if (member(attributes, "platformUserIdentifier")) {
    name = text_member(attributes, "platformUserIdentifier");
  } else if (const json* meta = member(data, "metadata");
             meta && meta->is_object() && meta->contains("platformUserHandle")) {
    name = text_member(meta, "platformUserHandle");
  }
  const json* id = member(attributes, "id");
  std::string uid = id && id->is_string() ? id->get<std::string>() : name;

  const json* rank_score = member(stats, "rankScore");
  const json* rank_meta = member(rank_score, "metadata");
  const json* rank_name_v = member(rank_meta, "rankName");
  const std::string rank_name = rank_name_v && rank_name_v->is_string() ? rank_name_v->get<std::string>() : "Unranked";
  json rank = {{"rankName", rank_name}, {"rankDiv", nullptr}, {"rankImg", text_member(rank_meta, "iconUrl")}};
  if (auto div = division_of(rank_name)) rank["rankDiv"] = *div;
  if (auto score = normalised(member(rank_score, "value"))) rank["rankScore"] = *score;

  json total = json::object();
  for (const char* k : {"kills", "damage", "wins"})
    total[k] = with_value(normalised(member(member(stats, k), "value")));

  const json* chosen = nullptr;
  std::int64_t best = 0;
  for (const json* seg : legends) {
    const json* kills = member(member(member(seg, "stats"), "kills"), "value");
    std::int64_t n = 0;
    if (kills && kills->is_number()) {
      const double d = kills->get<double>();
      n = std::isfinite(d) && std::fabs(d) < 9.2e18 ? static_cast<std::int64_t>(d)
                                                    : (d > 0 ? std::numeric_limits<std::int64_t>::max() : 0);
    }
    if (!chosen || n >= best) {
      chosen = seg;
      best = n;
    }
  }
  std::array<std::optional<json>, 3> values;
  if (chosen) {
    const json* cstats = member(chosen, "stats");
    const char* keys[] = {"kills", "damage", "wins"};
    for (std::size_t i = 0; i < 3; ++i) values[i] = normalised(member(member(cstats, keys[i]), "value"));
  }

  json global = {{"name", name}, {"uid", uid}, {"platform", platform}};
  if (auto level = normalised(member(member(stats, "level"), "value"))) global["level"] = *level;
  global["rank"] = std::move(rank);
  global["total"] = std::move(total);
  return json{{"global", std::move(global)},
              {"legends",
               {{"selected",
                 {{"LegendName", text_member(member(chosen, "metadata"), "name")}, {"data", legend_items(values)}}}}}};
}

StatsDocument summarize_web_profile(const WebProfileFields& f, std::string_view name, std::string_view platform) {
  json global = {{"name", name}, {"platform", platform}};
  if (f.level) global["level"] = *f.level;
  json rank = {{"rankName", f.rank_text}, {"rankDiv", nullptr}, {"rankImg", ""}};
  if (f.division) rank["rankDiv"] = *f.division;
  if (f.rank_points) rank["rankScore"] = *f.rank_points;
  global["rank"] = std::move(rank);
  global["total"] = {{"kills", with_value(f.kills ? std::optional<json>(*f.kills) : std::nullopt)},
                     {"damage", json::object()},
                     {"wins", json::object()}};
  std::array<std::optional<json>, 3> values;
  if (f.legend_kills) values[0] = json(*f.legend_kills);
  return json{{"global", std::move(global)},
              {"legends", {{"selected", {{"LegendName", f.legend}, {"data", legend_items(values)}}}}}};
}

}  // namespace varo::news
