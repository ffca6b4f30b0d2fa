#include "esports/extras.hpp"

#include <array>

#include <fmt/format.h>

#include "core/atomic_file.hpp"
#include "core/error_detail.hpp"
#include "core/ignore.hpp"
#include "core/io.hpp"
#include "core/paths.hpp"
#include "core/state_file.hpp"
#include "core/test_seams.hpp"
#include "core/text.hpp"
#include "esports/calendar.hpp"
#include "net/request_helpers.hpp"

namespace varo::algs {

// A few dozen champions' rows.
const state_file::Kind kChampionsCacheKind{kChampionsCacheFile, "历史冠军缓存", "algs", 1u << 20};

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

const json* member(const json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

std::optional<std::string> string_of(const json* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::string> trimmed(const json* v) {
  auto s = string_of(v);
  if (!s) return std::nullopt;
  std::string t(text::trim_unicode(*s));
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::uint64_t> whole(const json* v) {
  if (!v || !v->is_number_unsigned()) return std::nullopt;
  return v->get<std::uint64_t>();
}

bool usable_record(const json& e) { return e.is_object() && !e.empty(); }

ojson read_drop(const json& e, bool& ok) {
  ok = false;
  if (!usable_record(e)) return {};
  auto poi = trimmed(member(e, "poi"));
  if (!poi) return {};
  ok = true;
  ojson d = ojson::object();
  d["poi"] = *poi;
  auto team = trimmed(member(e, "team"));
  d["team"] = team ? ojson(*team) : ojson(nullptr);
  auto seed = whole(member(e, "teamSeed"));
  d["teamSeed"] = seed && *seed >= 1 && *seed <= 60 ? ojson(*seed) : ojson(nullptr);
  const json* rotation = member(e, "rotation");
  d["rotation"] = rotation && rotation->is_boolean() ? rotation->get<bool>() : false;
  return d;
}

template <class F>
ojson read_list(const json* v, F&& one) {
  ojson out = ojson::array();
  if (!v || !v->is_array()) return out;
  for (const auto& e : *v) {
    bool ok = false;
    ojson r = one(e, ok);
    if (ok) out.push_back(std::move(r));
  }
  return out;
}

ojson read_map(const json& e, bool& ok) {
  ok = false;
  if (!usable_record(e)) return {};
  auto name = trimmed(member(e, "map"));
  if (!name) return {};
  ok = true;
  ojson m = ojson::object();
  m["map"] = *name;
  auto zh = string_of(member(e, "mapZh"));
  m["mapZh"] = zh && !zh->empty() ? ojson(*zh) : ojson(nullptr);
  m["drops"] = read_list(member(e, "drops"), read_drop);
  return m;
}

ojson read_matchup(const json& e, bool& ok) {
  ok = false;
  if (!usable_record(e)) return {};
  auto label = trimmed(member(e, "label"));
  if (!label) return {};
  ok = true;
  ojson m = ojson::object();
  m["label"] = *label;
  // A round beyond 32 bits is no round the feed can mean; it reads as unknown, like a missing one.
  auto round = whole(member(e, "round"));
  m["round"] = round && *round <= 0xFFFFFFFFull ? *round : 0;
  const json* inferred = member(e, "roundInferred");
  m["roundInferred"] = inferred && inferred->is_boolean() ? inferred->get<bool>() : true;
  m["maps"] = read_list(member(e, "maps"), read_map);
  return m;
}

constexpr std::array<HistoryRow, 5> kHistory = {{
    {"Y6-Split1", "ALGS-Playoffs", "2026 S1 季后赛"},
    {"Y5-Split2", "ALGS-Championships", "2025\u201326 世界冠军赛"},
    {"Y4-Split2", "ALGS-Championships", "2024\u201325 世界冠军赛"},
    {"Y3-Split2", "ALGS-Championships", "2023 世界冠军赛"},
    {"Y4-Split1", "ALGS-Playoffs", "2024 年季后赛"},
}};

std::optional<ojson> read_champion(const json& r) {
  if (!r.is_object()) return std::nullopt;
  ojson c = ojson::object();
  for (const char* key : {"split", "league", "zh", "champion"}) {
    auto s = string_of(member(r, key));
    if (!s) return std::nullopt;
    c[key] = *s;
  }
  const json* runner = member(r, "runnerUp");
  if (runner && !runner->is_null() && !runner->is_string()) return std::nullopt;
  c["runnerUp"] = runner && runner->is_string() ? ojson(runner->get<std::string>()) : ojson(nullptr);
  const json* top = member(r, "top");
  if (!top || !top->is_array()) return std::nullopt;
  ojson teams = ojson::array();
  for (const auto& t : *top) {
    auto name = string_of(member(t, "name"));
    auto score = whole(member(t, "score"));
    if (!name || !score || *score > 0xFFFFFFFFull) return std::nullopt;
    teams.push_back(ojson{{"name", *name}, {"score", *score}});
  }
  c["top"] = std::move(teams);
  return c;
}

}  // namespace

Result<ojson> read_poi_draft(std::string_view body) {
  json doc;
  try {
    doc = json::parse(body);
  } catch (const json::exception& e) {
    std::string what = e.what();
    if (auto p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
    return fail(text::with_detail("落点数据解析失败：不是有效的 JSON", what));
  }
  auto version = whole(member(doc, "schemaVersion"));
  if (!version) return fail("落点数据缺少 schemaVersion");
  if (*version != 1) return fail(fmt::format("落点数据 schemaVersion={}，本版本只支持 {}", *version, 1));
  const json* regions = member(doc, "regions");
  if (!regions || !regions->is_object()) return fail("落点数据缺少 regions 对象");
  ojson out_regions = ojson::object();
  for (const auto& [name, region] : regions->items()) {
    const json* matchups = member(region, "matchups");
    if (!matchups || !matchups->is_array()) continue;
    ojson list = read_list(matchups, read_matchup);
    if (list.empty()) continue;
    ojson r = ojson::object();
    r["matchups"] = std::move(list);
    auto note = string_of(member(region, "roundNote"));
    r["roundNote"] = note ? *note : std::string("轮次按页面出现顺序推断，非官方 Match Day 编号");
    out_regions[name] = std::move(r);
  }
  if (out_regions.empty()) return fail("落点数据里没有任何可用赛区（疑似端点改版或上游异常）");
  ojson pages = ojson::object();
  if (const json* p = member(doc, "sourcePages"); p && p->is_object())
    for (const auto& [k, v] : p->items())
      if (v.is_string()) pages[k] = v.get<std::string>();
  ojson d = ojson::object();
  d["schemaVersion"] = 1;
  d["generatedAt"] = string_of(member(doc, "generatedAt")).value_or("");
  d["season"] = string_of(member(doc, "season")).value_or("");
  d["source"] = string_of(member(doc, "source")).value_or("Liquipedia");
  d["sourceLicense"] = string_of(member(doc, "sourceLicense")).value_or("CC-BY-SA 3.0");
  auto note = string_of(member(doc, "sourceNote"));
  d["sourceNote"] = note ? ojson(*note) : ojson(nullptr);
  d["sourcePages"] = std::move(pages);
  d["regions"] = std::move(out_regions);
  return d;
}

runtime::Task<Result<ojson>> load_poi_draft() {
  auto body = co_await fetch_data_source(feed_base() + "/live/poi-draft.json", kPoiDraftCapBytes);
  if (!body) co_return fail(body.error());
  co_return read_poi_draft(*body);
}

std::span<const HistoryRow> history_rows() { return kHistory; }

std::optional<ojson> champion_from_scoreboard(const AlgsScoreboard& board, const HistoryRow& row) {
  if (board.teams.empty()) return std::nullopt;
  ojson top = ojson::array();
  for (std::size_t i = 0; i < board.teams.size() && i < 10; ++i)
    top.push_back(ojson{{"name", board.teams[i].name}, {"score", board.teams[i].score}});
  ojson c = ojson::object();
  c["split"] = row.split;
  c["league"] = row.league;
  c["zh"] = row.zh;
  c["champion"] = board.teams[0].name;
  c["runnerUp"] = board.teams.size() > 1 ? ojson(board.teams[1].name) : ojson(nullptr);
  c["top"] = std::move(top);
  return c;
}

std::optional<ojson> fresh_champions(std::string_view cache_text, std::uint64_t now) {
  if (!text::is_valid_utf8(cache_text)) return std::nullopt;
  json doc = json::parse(cache_text, nullptr, false);
  if (doc.is_discarded() || !doc.is_array() || doc.size() != 2) return std::nullopt;
  auto stored = whole(&doc[0]);
  if (!stored || !doc[1].is_array()) return std::nullopt;
  const std::uint64_t age = now > *stored ? now - *stored : 0;
  if (age > kChampionsFreshSecs) return std::nullopt;
  ojson list = ojson::array();
  for (const auto& r : doc[1]) {
    auto c = read_champion(r);
    if (!c) return std::nullopt;
    list.push_back(std::move(*c));
  }
  return list;
}

std::optional<ojson> cached_champions(const std::filesystem::path& file, std::uint64_t now) {
  auto raw = state_file::read(kChampionsCacheKind, file);
  if (!raw.has_text()) return std::nullopt;
  return fresh_champions(raw.text, now);
}

runtime::Task<Result<ojson>> load_champions(bool force) {
  auto dir = paths::app_roaming_dir();
  if (!dir) co_return fail("获取数据目录失败：无法定位应用数据目录：未设置 APPDATA 或 XDG 配置目录");
  const auto path = *dir / kChampionsCacheFile;
  if (!force) {
    if (auto list = cached_champions(path, test_seams::unix_secs())) co_return std::move(*list);
  }
  ojson list = ojson::array();
  std::size_t rows_with_record = 0;
  for (const auto& row : kHistory) {
    const std::string display = row.league == "ALGS-Playoffs" ? "ALGS Playoffs" : "ALGS Championship";
    auto board =
        co_await fetch_scoreboard(std::string("Global"), display, std::string("Finals"), std::string(row.split));
    if (!board) continue;
    auto c = champion_from_scoreboard(*board, row);
    if (!c) continue;
    list.push_back(std::move(*c));
    ++rows_with_record;
  }
  if (list.empty()) co_return fail("历史冠军数据获取失败，请稍后重试");
  // Only a complete history is kept: a list missing an event would hide that champion for a
  // whole day, so the next call fetches again instead.
  if (rows_with_record == kHistory.size()) {
    const std::string text =
        fmt::format("[{},{}]", test_seams::unix_secs(), list.dump(-1, ' ', false, ojson::error_handler_t::replace));
    ignore_failure(atomic_file::write_file_atomic(path, text), "esports",
                   "only a cache: the history is fetched again next time");
  }
  co_return list;
}

}  // namespace varo::algs
