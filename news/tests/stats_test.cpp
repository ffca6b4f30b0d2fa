// The pure rules of the statistics lookup: texts, the tracker reader, the web-page reader, the
// race's combination table and the recap's file names.
#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "news/ea_recap.hpp"
#include "news/stats_api.hpp"
#include "news/stats_document.hpp"
#include "news/stats_text.hpp"
#include "news/web_profile.hpp"

namespace varo::news {
namespace {
using json = nlohmann::ordered_json;

TEST(StatsText, EaIdsAndPlayerTexts) {
  // The bad inputs cover blank text, 65 bytes against a limit of 64, the separators "|" and "/",
  // the DEL character, the control character U+0085 in its two-byte form, and a byte that is not
  // valid UTF-8.
  const std::pair<std::string, std::string> refused[] = {{"   ", "请输入 EA ID"},
                                                         {std::string(65, 'a'), "EA ID 过长"},
                                                         {"a|b", "EA ID 含非法字符"},
                                                         {"a/b", "EA ID 含非法字符"},
                                                         {"a\x7f", "EA ID 含非法字符"},
                                                         {std::string(300, 'x'), "EA ID 过长"},
                                                         {"x\xc2\x85y", "EA ID 含非法字符"},
                                                         {"\xff", "EA ID 含非法字符"}};
  for (const auto& [in, error] : refused) {
    auto r = validate_ea_id(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error(), error) << in;
  }
  // 31 + 2 + 31 gives exactly 64 bytes, the longest accepted ID. The outer spaces are trimmed
  // before the length is measured, while the double space inside is kept.
  const std::string inner = std::string(31, 'a') + "  " + std::string(31, 'b');
  EXPECT_EQ(*validate_ea_id("  " + inner + " "), inner);  // 64 bytes after trimming

  // U+3000 is the full-width space; it counts as blank too, so this name is empty after trimming.
  EXPECT_EQ(player_name_rule("\u3000 ").error(), "玩家标识不能为空");
  EXPECT_EQ(player_name_rule(std::string(65, 'n')).error(), "玩家标识过长（超过 64 字符）");
  EXPECT_EQ(*player_name_rule(" Wraith Main "), "Wraith Main");

  EXPECT_EQ(percent_encode_component("a b"), "a%20b");
  // Encoding works on UTF-8 bytes, so "é" becomes two escapes. "+" and "/" are escaped, while "~",
  // ".", "_" and "-" pass unchanged.
  EXPECT_EQ(percent_encode_component("é+/~._-"), "%C3%A9%2B%2F~._-");

  // Names are trimmed but matched with their case: "Xbox" is known, while "xbox" passes through as
  // it came and an empty name becomes "PC".
  EXPECT_EQ(stats_api_platform(" Xbox "), "X1");
  EXPECT_EQ(stats_api_platform("xbox"), "xbox");
  EXPECT_EQ(stats_api_platform(""), "PC");
  EXPECT_EQ(stats_api_platform("PlayStation"), "PS4");
  // Here an unmatched spelling is not passed through but falls back to "origin".
  EXPECT_EQ(tracker_platform_slug("xbox"), "origin");
  EXPECT_EQ(tracker_platform_slug("Xbox"), "xbl");

  EXPECT_EQ(uid_text(" 123456789 "), "123456789");
  // Four digits are too few and 21 are too many; text outside the range gives no value.
  EXPECT_FALSE(uid_text("1234"));
  EXPECT_FALSE(uid_text(std::string(21, '1')));
}

TEST(StatsText, SnippetsDropControlsCutAtCharactersAndHideKeys) {
  std::string chinese;
  // Each of these characters takes three bytes, so the text is 600 bytes long. The expected 360
  // bytes are 120 whole characters, and none is cut in the middle.
  for (int i = 0; i < 200; ++i) chinese += "中";
  EXPECT_EQ(body_snippet(chinese).size(), 360u);
  // The literal is split because a hex escape takes in every hex digit that follows: with "c"
  // attached, "\x85c" would be read as one escape.
  EXPECT_EQ(body_snippet("a\r\n\tb\xc2\x85"
                         "c"),
            "abc");
  // A server that echoes the request back: the key in its URL never reaches a text.
  EXPECT_EQ(body_snippet("bad request /bridge?auth=SECRET1&player=x"), "bad request /bridge?auth=***&player=x");
  // The key is trimmed before the search, so spaces around a pasted key do not stop it from being
  // masked.
  EXPECT_EQ(hide_key("invalid key SECRET1 given", " SECRET1 "), "invalid key *** given");
}

TEST(StatsText, WhatNamesAPlayer) {
  // A name counts unless it is blank. A uid counts with at least five digits, either as a
  // non-negative integer or as a digit string, where leading zeros count as digits. 12345.0 is
  // refused because JSON parsing makes it a floating-point number.
  const std::pair<const char*, bool> cases[] = {
      {R"({"global":{"name":"Wraith"}})", true},
      {R"({"global":{"name":"  "}})", false},
      {R"({"global":{"uid":12345}})", true},
      {R"({"global":{"uid":1234}})", false},
      {R"({"global":{"uid":12345.0}})", false},
      {R"({"global":{"uid":-12345}})", false},
      {R"({"global":{"uid":"00012"}})", true},
      {R"({"global":{"uid":"12a45"}})", false},
      {R"({"global":[]})", false},
      {R"([1])", false},
  };
  for (const auto& [doc, named] : cases) EXPECT_EQ(names_player(json::parse(doc)), named) << doc;
  // The decision is made from the error text alone: the rate-limit message is recognized after a
  // prefix, while a plain HTTP 500 does not count.
  EXPECT_TRUE(is_stats_api_unusable("x：请求过于频繁，请稍后再试"));
  EXPECT_FALSE(is_stats_api_unusable("请求失败（HTTP 500）：x"));
}

TEST(TrackerProfile, ReadsOverviewAndPicksTheLegendWithMostKills) {
  // The document mixes usable values with traps: a handle outside the overview, a numeric id, and
  // the strings "lots" and "many" where numbers belong.
  auto doc = json::parse(R"({"data":{"metadata":{"platformUserHandle":"ignored"},"segments":[
    {"type":"overview","attributes":{"platformUserIdentifier":"Wraithy","id":77},
     "stats":{"rankScore":{"value":1234.0,"metadata":{"rankName":"Diamond 2","iconUrl":"https://x/i.png"}},
              "level":{"value":512},"kills":{"value":9000},"damage":{"value":"lots"}}},
    {"type":"legend","metadata":{"name":"Bloodhound"},"stats":{"kills":{"value":12.9}}},
    {"type":"legend","metadata":{"name":"Wraith"},"stats":{"kills":{"value":12},"wins":{"value":3}}},
    {"type":"legend","metadata":{"name":"Loba"},"stats":{"kills":"many"}}]}})");
  auto s = parse_tracker_profile(doc, "PC");
  EXPECT_EQ(s["global"]["name"], "Wraithy");
  EXPECT_EQ(s["global"]["uid"], "Wraithy");  // a numeric id is no uid
  // The division is read from the end of the rank name, so "Diamond 2" gives 2.
  EXPECT_EQ(s["global"]["rank"]["rankDiv"], 2);
  // 1234.0 arrives as a floating-point number but has no fraction, so it is passed on as an
  // integer.
  EXPECT_TRUE(s["global"]["rank"]["rankScore"].is_number_integer());
  EXPECT_EQ(s["global"]["level"], 512);
  EXPECT_EQ(s["global"]["total"]["kills"]["value"], 9000);
  // A value that is not a number leaves its entry in place as an empty object.
  EXPECT_EQ(s["global"]["total"]["damage"], json::object());
  EXPECT_EQ(s["legends"]["selected"]["LegendName"], "Wraith");  // 12.9 counts as 12: the later one wins
  EXPECT_EQ(s["legends"]["selected"]["data"][2], (json{{"name", "Wins"}, {"value", 3}}));
}

TEST(TrackerProfile, MalformedDocumentsLeaveMembersEmpty) {
  // Each document breaks at another level: no data, segments that are an object, segments holding
  // no objects, and a root that is an array. The reader must still return its full skeleton.
  for (const char* doc :
       {R"({})", R"({"data":{"segments":{"type":"overview"}}})", R"({"data":{"segments":[1,null,"x"]}})", R"([])"}) {
    auto s = parse_tracker_profile(json::parse(doc), "PSN");
    EXPECT_EQ(s["global"]["name"], "") << doc;
    EXPECT_EQ(s["global"]["rank"]["rankName"], "Unranked");
    // The two kinds of gap differ: an unknown division is present as null, whereas level and
    // rankScore are left out altogether.
    EXPECT_TRUE(s["global"]["rank"]["rankDiv"].is_null());
    EXPECT_FALSE(s["global"].contains("level"));
    EXPECT_FALSE(s["global"]["rank"].contains("rankScore"));
    EXPECT_EQ(s["legends"]["selected"]["data"].size(), 3u);
    // The three rows for the selected legend remain with their names, and only the value is
    // missing.
    EXPECT_EQ(s["legends"]["selected"]["data"][0], (json{{"name", "Kills"}}));
  }
  // 1e30 does not fit a 64-bit integer and 1234.5 has a fraction, so both stay floating-point.
  // "Gold 5" has no valid division, because divisions run from 1 to 4.
  auto big = parse_tracker_profile(json::parse(R"({"data":{"segments":[{"type":"overview","stats":{
    "rankScore":{"value":1e30,"metadata":{"rankName":"Gold 5"}},"level":{"value":1234.5}}}]}})"),
                                   "PC");
  EXPECT_TRUE(big["global"]["rank"]["rankScore"].is_number_float());
  EXPECT_TRUE(big["global"]["rank"]["rankDiv"].is_null());
  EXPECT_TRUE(big["global"]["level"].is_number_float());
}

TEST(WebProfile, LineRules) {
  // An image is replaced by its caption and runs of spaces shrink to one. A line that is only a
  // link, or that starts with a broken image, is dropped, but an unclosed image after other text
  // stays as written.
  EXPECT_EQ(clean_page_lines("![Image 3: Diamond 4](a.png)\r\n  Level   512 \n![broken\n[About us](x)\nx ![a](b"),
            (std::vector<std::string>{"Image 3: Diamond 4", "Level 512", "x ![a](b"}));
  // The 3 belongs to the image caption; the division is the number after the rank name.
  EXPECT_EQ(parse_rank_line("Image 3: Diamond 4")->division, 4u);
  // The number is parsed and written anew, so "+04" comes out as 4.
  EXPECT_EQ(parse_rank_line("Diamond +04")->text, "Diamond 4");
  EXPECT_FALSE(parse_rank_line("Diamond 5"));
  EXPECT_FALSE(parse_rank_line("Rookie"));
  EXPECT_EQ(parse_rank_line("Varo Predator")->text, "Varo Predator");
  // Commas are skipped and a plus sign is accepted, but there must be digits and nothing else. The
  // last input has twenty digits and exceeds the 64-bit range, so it gives no value instead of a
  // wrapped one.
  const std::pair<const char*, std::optional<std::int64_t>> ints[] = {{"12,345", 12345},
                                                                      {"+7", 7},
                                                                      {"-", std::nullopt},
                                                                      {"", std::nullopt},
                                                                      {"1.5", std::nullopt},
                                                                      {"12 345", std::nullopt},
                                                                      {"99999999999999999999", std::nullopt}};
  for (const auto& [in, out] : ints) EXPECT_EQ(parse_grouped_int(in), out) << in;
}

// Several lines are decoys: a rank above the Ratings heading, a rank in the recent matches, and a
// second kill count that belongs to the legend.
const char* kPage = R"(# Wraith Main
Diamond 1 900 RP
## Ratings
![Image 3: Diamond 4](https://x/d4.png)
Ranked
12,345 RP
## Lifetime Overview
Level 512
Kills 1,024
Wraith
Current Legend
Kills Kills 3,210
## Recent Matches
Platinum 2 Battle Royale 3 days ago
)";

TEST(WebProfile, ReadsRankLevelKillsAndLegend) {
  auto r = read_web_profile(kPage);
  ASSERT_TRUE(r.found);
  // The Ratings section decides, ahead of both "Diamond 1" at the top and "Platinum 2" in the
  // matches.
  EXPECT_EQ(r.fields.rank_text, "Diamond 4");
  EXPECT_EQ(r.fields.division, 4u);
  EXPECT_EQ(r.fields.rank_points, 12345);
  EXPECT_EQ(r.fields.level, 512);
  // The lifetime count and the legend's 3,210 stay apart, although both lines begin with "Kills".
  // The legend's name is the line just before "Current Legend".
  EXPECT_EQ(r.fields.kills, 1024);
  EXPECT_EQ(r.fields.legend, "Wraith");
  EXPECT_EQ(r.fields.legend_kills, 3210);
  EXPECT_NE(web_profile_log_line(kPage, r).find(
                "段位='Diamond 4' 分段=Some(4) RP=Some(12345) 等级=Some(512) 击杀=Some(1024) 传奇='Wraith'"),
            std::string::npos);
  auto doc = summarize_web_profile(r.fields, "Wraith Main", "PC");
  EXPECT_EQ(doc["global"]["rank"]["rankScore"], 12345);
  // The page offers no uid, so the member is left out and the player's name is not put in its
  // place.
  EXPECT_FALSE(doc["global"].contains("uid"));
}

TEST(WebProfile, RecentMatchesAndNothingFound) {
  // Without a Ratings section the rank may come from a recent match: one from 3 days ago counts,
  // one from 8 days ago does not. Such a rank alone does not make the page count as found; in the
  // cases that do, a kill count is present as well.
  struct Case {
    const char* page;
    bool found;
    const char* rank;
  } cases[] = {
      {"Kills 1,024\nRecent Matches\nPlatinum 2 Battle Royale 3 days ago", true, "Platinum 2"},
      {"Kills 1,024\nRecent Matches\nPlatinum 2 Battle Royale 8 days ago", true, ""},
      {"Kills 9\nRecent Matches\nGold Battle Royale 2 hours ago", true, "Gold"},
      {"Kills 9\nRecent Matches\nPlatinum 0 Battle Royale 3 days ago", true, "Platinum 0"},  // found by fuzzing
      {"Kills 9\nRecent Matches\nVaro Predator Battle Royale 30 minutes ago", true, "Varo Predator"},
      {"Recent Matches\nPlatinum 2 Battle Royale 3 days ago", false, ""},
      {"Diamond 4 12,345 RP\nno ratings here", false, ""},
  };
  for (const auto& c : cases) {
    auto r = read_web_profile(c.page);
    EXPECT_EQ(r.found, c.found) << c.page;
    EXPECT_EQ(r.fields.rank_text, c.rank) << c.page;
  }
  // Missing texts and missing numbers are logged differently, as "<无>" and "None", so a log line
  // keeps its full set of fields.
  EXPECT_NE(web_profile_log_line("x", read_web_profile("x"))
                .find("段位='<无>' 分段=None RP=None 等级=None 击杀=None 传奇='<无>'"),
            std::string::npos);
}

// Short builders for the table below: an answer that parsed as JSON, an HTTP answer with its raw
// body, and a failure without an answer.
ChannelOutcome J(const char* s) { return ChannelJson{json::parse(s)}; }
ChannelOutcome H(std::uint16_t st, std::string body) { return ChannelHttp{st, std::move(body)}; }
// Both the user text and the client error carry the key K9, so masking is tested whichever of them
// ends up in the message.
ChannelOutcome F(bool transport) {
  return ChannelFailed{"网络：连接失败（https://api/bridge?auth=K9&x=1）",
                       net::ClientError{net::ErrorKind::Connect, "connect to https://api/bridge?auth=K9 failed", false},
                       transport};
}

TEST(StatsApiRace, CombinationTable) {
  // d is the direct channel's outcome and r the relay's. Direct JSON wins over relay JSON. A
  // direct 401 stands even when the relay has data, but a 200 that is not JSON or a transport
  // failure lets the relay's answer through.
  struct Case {
    ChannelOutcome d, r;
    std::string want;  // "=json" or the error's start
    const char* log;   // the log line's distinctive part, or ""
  } cases[] = {
      {ChannelNone{}, J(R"({"r":1})"), "={\"r\":1}", "中转先于直连返回"},
      {J(R"({"d":1})"), J(R"({"r":1})"), "={\"d\":1}", ""},
      {H(401, ""), J(R"({"r":1})"), "API Key 无效或未授权，请检查后重试", "请求失败"},
      {H(500, "err origin lookup K9"), ChannelNone{}, "请求失败（HTTP 500）：err origin lookup ***；名字解析服务降级",
       ""},
      {H(200, "<html>"), ChannelNone{}, "响应解析失败：", ""},
      {F(false), J("[]"), "网络：连接失败（https://api/bridge?auth=***&x=1）", ""},
      {H(200, "  <html>"), J("[]"), "=[]", "直连 200 但响应体非 JSON（疑似拦截页），经中转通道成功"},
      {F(true), J("[]"), "=[]", "直连失败，经中转通道成功"},
      {H(200, "nope"), H(503, std::string(300, 'x')), "中转通道返回 HTTP 503：" + std::string(120, 'x'), ""},
      {H(200, "nope"), H(200, "nope"), "直连与中转通道均无法获得有效响应：直连返回了非 JSON 内容；请检查网络连接", ""},
      {H(200, "<p>"), F(true), "直连与中转通道均无法获得有效响应：直连返回了疑似拦截页的非 JSON 内容", ""},
      {F(true), F(true), "直连与中转通道均无法获得有效响应：connect to https://api/bridge?auth=*** failed；", ""},
  };
  for (auto& c : cases) {
    auto out = combine_outcomes("bridge", "K9", c.d, c.r, std::nullopt);
    // Successes are compared as whole dumps after the "=" is cut off. Errors are compared by their
    // start, since details of the parser or the network may follow.
    if (c.want.starts_with("=")) {
      ASSERT_TRUE(out.result) << c.want << " got " << out.result.error();
      EXPECT_EQ(out.result->dump(), c.want.substr(1));
    } else {
      ASSERT_FALSE(out.result) << c.want;
      EXPECT_TRUE(out.result.error().starts_with(c.want)) << out.result.error();
      // The key must not appear in what the user sees, and a failed combination must leave a log
      // line at error level.
      EXPECT_EQ(out.result.error().find("K9"), std::string::npos);
      ASSERT_TRUE(out.log);
      EXPECT_EQ(out.log->first, "error");
    }
    // An empty string means that the case does not pin the log's wording, not that no line is
    // expected.
    if (*c.log) {
      ASSERT_TRUE(out.log) << c.log;
      EXPECT_NE(out.log->second.find(c.log), std::string::npos) << out.log->second;
    }
    // Successes may be logged too, so the key is searched for in whatever log line exists.
    if (out.log) {
      EXPECT_EQ(out.log->second.find("K9"), std::string::npos) << out.log->second;
    }
  }
  // The last argument names a running accelerator. When both channels give unusable answers, the
  // name is added to the error as a hint.
  auto accel = combine_outcomes("news", "K", H(200, "x"), H(200, "y"), std::string("某加速器"));
  EXPECT_NE(accel.result.error().find("；检测到某加速器正在运行"), std::string::npos);
}

TEST(EaRecap, CacheFileNames) {
  // The hashed input is the name followed by one 0xff byte; the same sixteen hex digits appear in
  // the file name for "a b" below.
  EXPECT_EQ(digest::siphash13("a b\xff"), 0x6b0110430c7d9acbULL);
  // SipHash reads words of eight bytes. These 13 bytes fill one word and leave a remainder,
  // whereas the 4 bytes above never fill one.
  EXPECT_EQ(digest::siphash13("abcdefghijkl\xff"), 0x64ea8bf0a4aeb7fcULL);
  EXPECT_EQ(ea_recap::cache_file_name("a b"), "a_b-6b0110430c7d9acb.json");
  // The space is replaced by "_", so both names share the readable part "a_b" and only the hash
  // keeps their files apart.
  EXPECT_NE(ea_recap::cache_file_name("a_b"), ea_recap::cache_file_name("a b"));
  // Dot, hyphen and the Chinese character are kept as they are in the readable part.
  EXPECT_EQ(ea_recap::cache_file_name("Player.One-中"), "Player.One-中-03a625ac24d6b3b6.json");
}

}  // namespace
}  // namespace varo::news
