// The esports calendar reader and its rules, the pack manifest, the scoreboard text and the
// landing-spot feed, each against a table of small documents.
#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "core/paths.hpp"
#include "esports/calendar.hpp"
#include "esports/content.hpp"
#include "esports/extras.hpp"
#include "esports/scoreboard.hpp"

namespace varo::algs {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

ojson slot(std::string id, std::string kind, int order) {
  ojson s = {{"id", id},           {"kind", kind},   {"order", order}, {"label", id + " label"},
             {"apiStage", "Day1"}, {"apiDay", "AvB"}};
  if (kind == "regular" || kind == "group_stage") s["week"] = 1;
  return s;
}

// A calendar that passes every rule; each case below breaks one thing.
ojson base_calendar() {
  ojson na = ojson::array({slot("w1", "regular", 1), slot("final", "regional_final", 2)});
  ojson gs = slot("gs1", "group_stage", 1);
  gs["apiStage"] = "Group Stage";
  gs["startsAt"] = "2026-05-01T10:00:00+08:00";
  gs["endsAt"] = "2026-05-01T03:00:00Z";  // 11:00 at +08:00: later, though it sorts first as text
  gs["sessions"] = ojson::array(
      {{{"label", "A vs B"}, {"apiDay", "AvB"}, {"startsAt", "2026-05-01T10:00:00+08:00"}},
       {{"label", "胜者组"}, {"apiDay", "WinnersRound1"}, {"startsAt", "2026-05-01T03:00:00Z"}, {"games", 6}}});
  ojson finals = slot("finals", "finals", 2);
  finals["apiStage"] = "Finals";
  finals["apiDay"] = "Finals";
  return {
      {"schemaVersion", 2},
      {"generatedAt", "2026-03-01T08:00:00+08:00"},
      {"timeline",
       ojson::array(
           {{{"date", "2026-01"}, {"datePrecision", "month"}, {"zh", "第一赛段"}, {"en", "Split 1"}, {"done", true}},
            {{"date", "2026-03-01"}, {"zh", "季后赛"}, {"en", "Playoffs"}, {"done", false}, {"current", true}}})},
      {"events",
       ojson::array({{{"key", "pl"},
                      {"zh", "职业联赛"},
                      {"en", "Pro League"},
                      {"date", "2026-02-01"},
                      {"status", "live"},
                      {"tier", "regional"},
                      {"view", "pl"},
                      {"regions", {"NA", "EMEA"}},
                      {"schedule", {{"NA", na}, {"EMEA", na}}},
                      {"display", {{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}}},
                     {{"key", "playoffs"},
                      {"zh", "季后赛"},
                      {"en", "Playoffs"},
                      {"date", "2026-05"},
                      {"datePrecision", "month"},
                      {"status", "soon"},
                      {"tier", "lan"},
                      {"view", "playoffs"},
                      {"qualifiedTeams",
                       ojson::array({{{"name", "Alpha"}, {"region", "NA"}, {"placement", 1}, {"group", "A"}}})},
                      {"globalSchedule", ojson::array({gs, finals})},
                      {"prize", "$1,000,000"}}})}};
}

struct Case {
  const char* what;
  std::function<void(ojson&)> change;
  std::string error;  // a full text, or a prefix ending in "…"
};

TEST(AlgsCalendar, EachBrokenRuleGivesItsFirstText) {
  ASSERT_TRUE(parse_calendar_payload(base_calendar().dump())) << parse_calendar_payload(base_calendar().dump()).error();
  const std::vector<Case> cases = {
      {"two live", [](ojson& d) { d["events"][1]["status"] = "live"; }, "ALGS 赛历至多允许 1 个 live 事件，当前：2"},
      {"tier beats live count",
       [](ojson& d) {
         d["events"][1]["status"] = "live";
         d["events"][1]["tier"] = "major";
       },
       "ALGS 赛历事件 tier 无效：major"},
      {"zh 101 bytes", [](ojson& d) { d["events"][0]["zh"] = std::string(101, 'a'); }, "ALGS 赛历存在字符串字段超长"},
      {"zh 34 chinese",
       [](ojson& d) {
         std::string s;
         for (int i = 0; i < 34; ++i) s += "赛";
         d["events"][0]["zh"] = s;
       },
       "ALGS 赛历存在字符串字段超长"},
      {"2031", [](ojson& d) { d["events"][0]["date"] = "2031-01-01"; },
       "ALGS 赛历事件日期格式无效：2031-01-01（precision: None）"},
      {"day precision", [](ojson& d) { d["timeline"][0]["datePrecision"] = "day"; },
       "ALGS 赛历时间线日期格式无效：2026-01（precision: Some(\"day\")）"},
      {"month without precision", [](ojson& d) { d["events"][1].erase("datePrecision"); },
       "ALGS 赛历事件日期格式无效：2026-05（precision: None）"},
      {"finals not last", [](ojson& d) { d["events"][1]["globalSchedule"][0]["kind"] = "finals"; },
       "地区决赛/总决赛必须位于赛程末尾"},
      {"sessions by instant, not text",
       [](ojson& d) {
         d["events"][1]["globalSchedule"][0]["sessions"][1]["startsAt"] = "2026-05-01T11:00:00+10:00";  // 01:00Z
       },
       "gs1 sessions 必须按时间严格升序"},
      {"schema 1", [](ojson& d) { d["schemaVersion"] = 1; }, "不支持的 ALGS 赛历 schemaVersion：1，预期 2"},
      {"schema as text", [](ojson& d) { d["schemaVersion"] = "2"; },
       "ALGS 赛历 JSON 解析失败：invalid type: string \"2\", expected u32 at line 1 column …"},
      {"no zone", [](ojson& d) { d["generatedAt"] = "2025-03-01T08:00:00"; },
       "ALGS 赛历 generatedAt 格式无效，非 ISO 8601 时间戳"},
      {"empty timeline", [](ojson& d) { d["timeline"] = ojson::array(); }, "ALGS 赛历 timeline 为空"},
      {"empty events", [](ojson& d) { d["events"] = ojson::array(); }, "ALGS 赛历 events 为空"},
      {"status", [](ojson& d) { d["events"][0]["status"] = "over"; }, "ALGS 赛历事件 status 无效：over"},
      {"view", [](ojson& d) { d["events"][0]["view"] = "grid"; }, "ALGS 赛历事件 view 无效：grid"},
      {"empty key", [](ojson& d) { d["events"][0]["key"] = ""; }, "ALGS 赛历事件 key 为空"},
      {"same key", [](ojson& d) { d["events"][1]["key"] = "pl"; }, "ALGS 赛历事件 key 重复：pl"},
      {"region", [](ojson& d) { d["events"][0]["regions"].push_back("Americas"); },
       "ALGS 赛历事件 region 无效：Americas"},
      {"no teams", [](ojson& d) { d["events"][1]["qualifiedTeams"] = ojson::array(); },
       "playoffs qualifiedTeams 数量无效：0"},
      {"team Global", [](ojson& d) { d["events"][1]["qualifiedTeams"][0]["region"] = "Global"; },
       "qualifiedTeams region 无效：Global"},
      {"group AB", [](ojson& d) { d["events"][1]["qualifiedTeams"][0]["group"] = "AB"; },
       "qualifiedTeams group 无效：AB"},
      {"placement 31", [](ojson& d) { d["events"][1]["qualifiedTeams"][0]["placement"] = 31; },
       "qualifiedTeams placement 无效：31"},
      {"live pl without schedule", [](ojson& d) { d["events"][0].erase("schedule"); }, "进行中的职业联赛缺少 schedule"},
      {"region without schedule", [](ojson& d) { d["events"][0]["schedule"].erase("EMEA"); }, "EMEA 缺少赛程"},
      {"slot day", [](ojson& d) { d["events"][0]["schedule"]["NA"][0]["apiDay"] = "WinnersRound1"; },
       "NA：赛程 apiDay 无效：WinnersRound1"},
      {"regular week", [](ojson& d) { d["events"][0]["schedule"]["NA"][0].erase("week"); },
       "NA：常规赛 week 无效：None"},
      {"group week 4", [](ojson& d) { d["events"][1]["globalSchedule"][0]["week"] = 4; }, "小组赛 week 无效：Some(4)"},
      {"equal instants", [](ojson& d) { d["events"][1]["globalSchedule"][0]["endsAt"] = "2026-05-01T02:00:00Z"; },
       "赛程 endsAt 必须晚于 startsAt"},
      {"order back", [](ojson& d) { d["events"][1]["globalSchedule"][1]["order"] = 0; }, "赛程 order 无效：0"},
      {"order 256", [](ojson& d) { d["events"][1]["globalSchedule"][1]["order"] = 256; },
       "ALGS 赛历 JSON 解析失败：invalid value: integer `256`, expected u8 at line 1 column …"},
      {"no done", [](ojson& d) { d["timeline"][1].erase("done"); },
       "ALGS 赛历 JSON 解析失败：missing field `done` at line 1 column …"},
      {"session short array",
       [](ojson& d) {
         d["events"][1]["globalSchedule"][0]["sessions"][0] =
             ojson::array({"A vs B", "AvB", "2026-05-01T10:00:00+08:00"});
       },
       "ALGS 赛历 JSON 解析失败：invalid length 3, expected struct CalendarSlotSession with 4 elements at line 1 column …"},
      {"empty sessions", [](ojson& d) { d["events"][1]["globalSchedule"][0]["sessions"] = ojson::array(); },
       "gs1 sessions 数量无效：0"},
      {"upcoming is not examined",
       [](ojson& d) {
         d["events"][1]["view"] = "upcoming";
         d["events"][1]["globalSchedule"][0]["kind"] = "nonsense";
       },
       ""},
      {"session given as its array",
       [](ojson& d) {
         d["events"][1]["globalSchedule"][0]["sessions"][0] =
             ojson::array({"A vs B", "AvB", "2026-05-01T10:00:00+08:00", nullptr});
       },
       ""},
  };
  for (const auto& c : cases) {
    ojson doc = base_calendar();
    c.change(doc);
    auto r = parse_calendar_payload(doc.dump());
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error();
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    if (c.error.ends_with("…"))
      EXPECT_TRUE(r.error().starts_with(c.error.substr(0, c.error.size() - 3))) << c.what << ": " << r.error();
    else EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

TEST(AlgsCalendar, TextFaultsNamePlaceAndKeepTheReadersWords) {
  const std::string good = base_calendar().dump(2);
  struct TextCase {
    std::string text;
    std::string error;
  };
  std::string dup = good;
  dup.replace(dup.find("\"tier\": \"lan\""), 13, "\"tier\": \"lan\", \"tier\": \"lan\"");
  for (const auto& c : std::vector<TextCase>{
           {good + " x", "ALGS 赛历 JSON 解析失败：syntax error"},
           {"\xEF\xBB\xBF" + good, "ALGS 赛历 JSON 解析失败：expected value at line 1 column 1"},
           {dup, "ALGS 赛历 JSON 解析失败：duplicate field `tier` at line "},
       }) {
    auto r = parse_calendar_payload(c.text);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
  // A missing field names the line of the record that lacks it.
  ojson doc = base_calendar();
  doc["events"][1].erase("view");
  auto r = parse_calendar_payload(doc.dump(2));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("ALGS 赛历 JSON 解析失败：missing field `view` at line ")) << r.error();
  EXPECT_EQ(r.error().find("line 1 "), std::string::npos) << r.error();
}

TEST(AlgsCalendar, WrittenBackInDeclarationOrderOrSortedForThePack) {
  ojson doc = base_calendar();
  doc["events"][1]["unknown"] = {{"nested", true}};
  doc["events"][1]["scores"] = nullptr;
  doc["events"][1]["globalSchedule"][0]["stateOverride"] = nullptr;
  auto read = parse_calendar_payload(doc.dump());
  ASSERT_TRUE(read) << read.error();
  ojson out = write_calendar_payload(*read);
  std::vector<std::string> keys;
  for (const auto& [k, v] : out["events"][1].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "zh", "en", "date", "datePrecision", "status", "tier", "view",
                                            "prize", "qualifiedTeams", "globalSchedule"}));
  EXPECT_FALSE(out["events"][1]["globalSchedule"][0].contains("stateOverride"));
  // The written form reads back to the same value.
  auto again = parse_calendar_payload(out.dump());
  ASSERT_TRUE(again);
  EXPECT_EQ(write_calendar_payload(*again), out);

  const std::string sorted = calendar_sorted_value(*read).dump();
  EXPECT_NE(
      sorted.find("{\"current\":true,\"date\":\"2026-03-01\",\"done\":false,\"en\":\"Playoffs\",\"zh\":\"季后赛\"}"),
      std::string::npos);
  EXPECT_NE(sorted.find("\"display\":{\"a\":{\"b\":3,\"y\":2},\"z\":1}"), std::string::npos) << sorted;
  EXPECT_NE(sorted.find("{\"date\":\"2026-01\",\"datePrecision\":\"month\",\"done\":true,\"en\":\"Split 1\",\"zh\""),
            std::string::npos);
}

TEST(AlgsCalendar, DatesAndTimestampForms) {
  struct D {
    const char* date;
    std::optional<std::string> precision;
    bool ok;
  };
  for (const auto& d :
       {D{"2024-02-31", {}, true}, D{"2031-01-01", {}, false}, D{"2019-12-31", {}, false},
        D{"2024-05", std::string("month"), true}, D{"2024-05", {}, false}, D{"2024-05-01", std::string("day"), false},
        D{"2024-+5-01", {}, true}, D{"2024-13-01", {}, false}})
    EXPECT_EQ(is_valid_calendar_date(d.date, d.precision), d.ok) << d.date;
  EXPECT_TRUE(is_timestamp_text("2025-03-01T08:00:00Z"));
  EXPECT_TRUE(is_timestamp_text("2025-03-01T08:00:00+08:00"));
  EXPECT_FALSE(is_timestamp_text("2025-03-01 08:00:00Z"));
  EXPECT_FALSE(is_timestamp_text("2025-03-01T08:00Z"));
  EXPECT_LT(*rfc3339_instant("2025-03-01T10:00:00+02:00"), *rfc3339_instant("2025-03-01T09:00:00Z"));
  EXPECT_EQ(rfc3339_instant("2025-03-01T08:00:00.5Z")->second, 500'000'000u);
  EXPECT_FALSE(rfc3339_instant("2025-02-30T08:00:00Z"));
}

TEST(AlgsContent, PayloadAddressRule) {
  const std::string base = feed_base();
  struct U {
    std::string url;
    std::string result;  // the address, or the error
  };
  for (const auto& u : std::vector<U>{
           {"/content/algs-calendar/7.json", base + "/content/algs-calendar/7.json"},
           {"https://VAROTOOLKIT.com:443/content/algs-calendar/7.json", base + "/content/algs-calendar/7.json"},
           {"http://varotoolkit.com/content/algs-calendar/7.json", "内容下载地址不在白名单"},
           {"https://varotoolkit.com:8443/content/algs-calendar/7.json", "内容下载地址不在白名单"},
           {"https://varotoolkit.com/content/algs-calendar/7.json?x=1", "内容下载地址不在白名单"},
           {"https://varotoolkit.com/content/algs-calendar/7.json#", "内容下载地址不在白名单"},
           {"https://cdn.varotoolkit.com/content/algs-calendar/7.json", "内容下载地址不在白名单"},
           {"https://elsewhere.example/content/algs-calendar/7.json", "内容下载地址不在白名单"},
           {"not a url", "清单下载地址无效"},
           {"", "清单下载地址无效"},
       }) {
    auto r = resolve_payload_url(u.url);
    EXPECT_EQ(r ? *r : r.error(), u.result) << u.url;
  }
  EXPECT_EQ(url_path("https://varotoolkit.com/content/algs-calendar/../x/7.json"), "/content/x/7.json");
}

TEST(AlgsContent, ManifestReaderAndVersions) {
  const std::string good =
      R"({"protocolVersion":1,"resource":"algs-calendar","revision":7,"publishedAt":"x",)"
      R"("schemaVersion":2,"payloadUrl":"/content/algs-calendar/7.json","payloadSha256":"ab","minAppVersion":"0.3.0"})";
  auto m = read_manifest(good);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->revision, 7u);
  auto arr = read_manifest(R"([1,"algs-calendar",7,"x",2,"/p","ab","0.3.0"])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->payload_url, "/p");
  EXPECT_TRUE(read_manifest(R"({"protocolVersion":1})").error().starts_with("missing field `resource`"));
  EXPECT_TRUE(read_manifest(good + "x").error().starts_with("syntax error"));
  EXPECT_TRUE(read_manifest("<html>").error().starts_with("syntax error"));
  EXPECT_TRUE(read_manifest(R"([1,"algs-calendar",7])")
                  .error()
                  .starts_with("invalid length 3, expected struct AlgsContentManifest with 8 elements"));

  struct V {
    const char* min;
    std::optional<int> vs_app;  // compare(app, min)
  };
  for (const auto& v :
       {V{"0.3.43", 0}, V{"0.3.43-beta.1", 1}, V{"0.3.44", -1}, V{"0.3.42+build.5", 1}, V{"1.0", std::nullopt},
        V{"v0.3.43", std::nullopt}, V{"0.3", std::nullopt}, V{"0.03.1", std::nullopt}, V{"0.4.0-rc.1", -1}})
    EXPECT_EQ(compare_versions(kAppVersion, v.min), v.vs_app) << v.min;
  EXPECT_EQ(compare_versions("1.0.0-alpha", "1.0.0-alpha.1"), -1);
  EXPECT_EQ(compare_versions("1.0.0-alpha.beta", "1.0.0-beta"), -1);
  EXPECT_EQ(compare_versions("1.0.0-beta.2", "1.0.0-beta.11"), -1);
  EXPECT_EQ(compare_versions("1.0.0-rc.1", "1.0.0"), -1);
}

TEST(AlgsContent, CacheFileIsWrittenWholeAndReadByItsRules) {
  const fs::path dir = *paths::app_roaming_dir() / "cache-test";
  const fs::path file = dir / kContentCacheFile;
  auto doc = parse_calendar_payload(base_calendar().dump());
  ASSERT_TRUE(doc);
  AlgsContentCache c{7, "2026-03-01T00:00:00Z", calendar_sorted_value(*doc)};
  ASSERT_TRUE(write_content_cache(file, c));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{kContentCacheFile});
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(text.starts_with("{\"revision\":7,\"publishedAt\":")) << text.substr(0, 40);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  auto back = read_content_cache(file);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->payload, c.payload);

  auto write_text = [&](const std::string& t) { std::ofstream(file, std::ios::binary | std::ios::trunc) << t; };
  write_text(fmt::format("[7,\"p\",{}]", c.payload.dump()));
  EXPECT_TRUE(read_content_cache(file));
  write_text(fmt::format("{{\"revision\":0,\"publishedAt\":\"p\",\"payload\":{}}}", c.payload.dump()));
  EXPECT_EQ(read_content_cache(file).error(), "赛历缓存 revision 无效");
  write_text(
      "{\"revision\":0,\"publishedAt\":\"p\",\"payload\":{\"schemaVersion\":3,\"generatedAt\":\"\",\"timeline\":[],\"events\":[]}}");
  EXPECT_EQ(read_content_cache(file).error(), "不支持的 ALGS 赛历 schemaVersion：3，预期 2");
  write_text("{\"revision\":1}x");
  EXPECT_TRUE(read_content_cache(file).error().starts_with("赛历缓存格式无效：")) << read_content_cache(file).error();
  fs::remove(file);
  EXPECT_TRUE(read_content_cache(file).error().starts_with("读取赛历缓存失败：")) << read_content_cache(file).error();

  // A folder standing where the cache goes: the write fails and leaves no working file.
  fs::create_directories(file);
  EXPECT_FALSE(write_content_cache(file, c));
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++count;
  EXPECT_EQ(count, 1u);
  fs::remove_all(dir);
}

TEST(AlgsScoreboard, QueryFromTheArgumentTables) {
  EXPECT_EQ(
      *scoreboard_query(std::string("NA"), std::string("Pro League"), std::string("Day2"), std::string("Y6-Split1")),
      "fullScores=&gameNumber=&legendsBan=&region=NA&league=Pro-League&day=Day2&split=Y6-Split1");
  EXPECT_EQ(*scoreboard_query(std::string("Latest"), std::string(""), std::nullopt, std::string("Latest")),
            "fullScores=&gameNumber=&legendsBan=");
  EXPECT_EQ(*scoreboard_query(std::nullopt, std::string("ALGS Championship"), std::nullopt, std::nullopt),
            "fullScores=&gameNumber=&legendsBan=&league=ALGS-Championships");
  struct Bad {
    std::optional<std::string> region, league, day, split;
    const char* error;
  };
  for (const auto& b : {Bad{std::string("Americas"), {}, {}, {}, "无效的赛区参数：Americas"},
                        Bad{{}, std::string("Pro-League"), {}, {}, "无效的赛事参数：Pro-League"},
                        Bad{{}, std::string("pro league"), {}, {}, "无效的赛事参数：pro league"},
                        Bad{std::string("NA"), {}, std::string("Day10"), {}, "无效的赛程参数：Day10"},
                        Bad{std::string("XX"), {}, std::string("Day10"), {}, "无效的赛区参数：XX"},
                        Bad{{}, {}, {}, std::string("Y7-Split1"), "无效的赛季参数：Y7-Split1"}})
    EXPECT_EQ(scoreboard_query(b.region, b.league, b.day, b.split).error(), b.error);
}

TEST(AlgsScoreboard, TextReading) {
  auto full = parse_scoreboard_text(
      "  NA: Day 2 - Pro League --- Alpha: 45, Bravo: 38, Charlie: 38, Delta: x | Bans: Legend1, Legend2 (Game #3) | Powered by ALS\n");
  ASSERT_TRUE(full);
  EXPECT_EQ(
      scoreboard_json(*full).dump(),
      R"({"event":"NA: Day 2 - Pro League","region":"NA","stage":"Day 2","league":"Pro League","teams":[)"
      R"({"rank":1,"name":"Alpha","score":45},{"rank":2,"name":"Bravo","score":38},{"rank":3,"name":"Charlie","score":38},)"
      R"({"rank":4,"name":"Delta","score":0}],"bans":["Legend1","Legend2"],"game_number":3,)"
      R"("raw":"NA: Day 2 - Pro League --- Alpha: 45, Bravo: 38, Charlie: 38, Delta: x | Bans: Legend1, Legend2 (Game #3) | Powered by ALS"})");
  struct T {
    const char* body;
    std::string expect;  // an error text, or "event|region|stage|league|teams|bans|game"
  };
  auto summary = [](const AlgsScoreboard& b) {
    std::string teams;
    for (const auto& t : b.teams) teams += fmt::format("{}{}={}", teams.empty() ? "" : ",", t.name, t.score);
    return fmt::format("{}|{}|{}|{}|{}|{}|{}", b.event, b.region.value_or("-"), b.stage.value_or("-"),
                       b.league.value_or("-"), teams, fmt::join(b.bans, ","),
                       b.game_number ? std::to_string(*b.game_number) : "-");
  };
  for (const auto& t : std::vector<T>{
           {" \u3000\n", "数据源返回了空内容，可能暂无进行中的赛事。"},
           {"| Bans: A, B", "数据源格式无法识别（缺少比分分隔符），请稍后重试。"},
           {"Alpha: 10, Bravo: 5", "数据源格式无法识别（缺少比分分隔符），请稍后重试。"},
           {"---", "数据源返回内容无法解析，请稍后重试。"},
           {"--- Alpha: 10", "|-|-|-|Alpha=10||-"},
           {"Finals ---", "Finals|-|Finals|-|||-"},
           {"X --- Team: X: 12, Alpha: 12.5, B: -3, C:, : 12, Alpha 12, D: +7",
            "X|-|X|-|Team: X=12,Alpha=0,B=0,C=0,D=7||-"},
           {"X --- A: 1 (Game #3)", "X|-|X|-|A=0||-"},
           {"X --- A: 1 | Bans: (Game #7)", "X|-|X|-|A=1||7"},
           {"X --- A: 1 | Bans: L1 (Game #7", "X|-|X|-|A=1|L1|-"},
           {"X --- A: 1 | Bans: L1 (Game #seven)", "X|-|X|-|A=1|L1|-"},
           {"Lobby: Day 1 - Pro League --- A: 1", "Lobby: Day 1 - Pro League|-|Lobby: Day 1|Pro League|A=1||-"},
           {"NA: Day 1 - Pro League - Game 3 --- A: 1 | Powered by ALS tail --- B: 2",
            "NA: Day 1 - Pro League - Game 3|NA|Day 1|Pro League - Game 3|A=1||-"},
           {"APAC North: Finals --- A: 4294967296", "APAC North: Finals|APAC North|Finals|-|A=0||-"},
       }) {
    auto r = parse_scoreboard_text(t.body);
    EXPECT_EQ(r ? summary(*r) : r.error(), t.expect) << t.body;
  }
}

TEST(AlgsPoiDraft, LenientReadingAndItsRefusals) {
  struct P {
    const char* body;
    const char* error;
  };
  for (const auto& p :
       {P{"{", "落点数据解析失败："}, P{"[]", "落点数据缺少 schemaVersion"},
        P{R"({"schemaVersion":1.0,"regions":{}})", "落点数据缺少 schemaVersion"},
        P{R"({"schemaVersion":-1})", "落点数据缺少 schemaVersion"},
        P{R"({"schemaVersion":2})", "落点数据 schemaVersion=2，本版本只支持 1"},
        P{R"({"schemaVersion":1,"regions":[]})", "落点数据缺少 regions 对象"},
        P{R"({"schemaVersion":1,"regions":{}})", "落点数据里没有任何可用赛区（疑似端点改版或上游异常）"},
        P{R"({"schemaVersion":1,"regions":{"NA":{"matchups":[{"label":"  "}]}}})",
          "落点数据里没有任何可用赛区（疑似端点改版或上游异常）"}}) {
    auto r = read_poi_draft(p.body);
    ASSERT_FALSE(r) << p.body;
    EXPECT_TRUE(r.error().starts_with(p.error)) << r.error();
  }
  auto r = read_poi_draft(R"({"schemaVersion":1,"sourcePages":{"b":"x","a":2},"regions":{
     "NA":{"matchups":[{"label":" A vs B ","maps":[{"map":"  ","drops":[]},{"map":"World's Edge","mapZh":"",
        "drops":[{"poi":"Fragment","team":"  ","teamSeed":61,"rotation":true},{"poi":" Lava ","team":"Alpha","teamSeed":60},
                 {"team":"NoPoi"},{"poi":"X","teamSeed":0},{"poi":"Y","teamSeed":3.5},{"poi":"Z","teamSeed":"3"},{"poi":"W","teamSeed":1}]}]}]},
     "Global":{"matchups":[{"label":"G","round":2,"roundInferred":false}],"roundNote":""},
     "EMEA":"not an object","APAC_N":{"matchups":"none"}}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["source"], "Liquipedia");
  EXPECT_EQ((*r)["sourceLicense"], "CC-BY-SA 3.0");
  EXPECT_TRUE((*r)["sourceNote"].is_null());
  EXPECT_EQ((*r)["sourcePages"].dump(), R"({"b":"x"})");
  std::vector<std::string> regions;
  for (const auto& [k, v] : (*r)["regions"].items()) regions.push_back(k);
  EXPECT_EQ(regions, (std::vector<std::string>{"Global", "NA"}));
  EXPECT_EQ((*r)["regions"]["Global"]["roundNote"], "");
  const auto& na = (*r)["regions"]["NA"];
  EXPECT_EQ(na["roundNote"], "轮次按页面出现顺序推断，非官方 Match Day 编号");
  EXPECT_EQ(na["matchups"][0]["label"], "A vs B");
  EXPECT_EQ(na["matchups"][0]["round"], 0);
  EXPECT_EQ(na["matchups"][0]["roundInferred"], true);
  ASSERT_EQ(na["matchups"][0]["maps"].size(), 1u);
  const auto& map = na["matchups"][0]["maps"][0];
  EXPECT_TRUE(map["mapZh"].is_null());
  EXPECT_EQ(
      map["drops"].dump(),
      R"([{"poi":"Fragment","team":null,"teamSeed":null,"rotation":true},{"poi":"Lava","team":"Alpha","teamSeed":60,"rotation":false},)"
      R"({"poi":"X","team":null,"teamSeed":null,"rotation":false},{"poi":"Y","team":null,"teamSeed":null,"rotation":false},)"
      R"({"poi":"Z","team":null,"teamSeed":null,"rotation":false},{"poi":"W","team":null,"teamSeed":1,"rotation":false}])");
  std::vector<std::string> keys;
  for (const auto& [k, v] : r->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "generatedAt", "season", "source", "sourceLicense",
                                            "sourceNote", "sourcePages", "regions"}));
}

TEST(AlgsChampions, RecordsFromBoardsAndTheCacheRules) {
  AlgsScoreboard one;
  one.teams.push_back({1, "Solo", 50});
  auto c = champion_from_scoreboard(one, history_rows()[0]);
  ASSERT_TRUE(c);
  EXPECT_EQ(
      c->dump(),
      R"({"split":"Y6-Split1","league":"ALGS-Playoffs","zh":"2026 S1 季后赛","champion":"Solo","runnerUp":null,"top":[{"name":"Solo","score":50}]})");
  AlgsScoreboard twelve;
  for (int i = 0; i < 12; ++i) twelve.teams.push_back({static_cast<std::uint64_t>(i + 1), fmt::format("T{}", i), 10u});
  EXPECT_EQ((*champion_from_scoreboard(twelve, history_rows()[1]))["top"].size(), 10u);
  EXPECT_EQ((*champion_from_scoreboard(twelve, history_rows()[1]))["runnerUp"], "T1");
  EXPECT_FALSE(champion_from_scoreboard(AlgsScoreboard{}, history_rows()[0]));
  EXPECT_EQ(history_rows()[1].zh, "2025\u201326 世界冠军赛");

  const std::string record = R"({"split":"s","league":"l","zh":"z","champion":"c","top":[{"name":"c","score":1}]})";
  struct F {
    std::string text;
    std::uint64_t now;
    bool fresh;
  };
  for (const auto& f : std::vector<F>{{"[1000,[" + record + "]]", 1000 + 86'400, true},
                                      {"[1000,[" + record + "]]", 1000 + 86'401, false},
                                      {"[5000,[" + record + "]]", 1000, true},
                                      {"[1000,[]]", 1000, true},
                                      {"[1000,[],1]", 1000, false},
                                      {R"([1000,[{"split":"s","league":"l","zh":"z","champion":"c"}]])", 1000, false},
                                      {"[1000,[" + record + "]", 1000, false}}) {
    auto got = fresh_champions(f.text, f.now);
    EXPECT_EQ(got.has_value(), f.fresh) << f.text << " at " << f.now;
    if (got && !got->empty()) {
      EXPECT_TRUE((*got)[0]["runnerUp"].is_null());
    }
  }
}

}  // namespace
}  // namespace varo::algs
