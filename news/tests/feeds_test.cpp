// The feed readers on small documents: what each keeps, drops and says.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "core/error_detail.hpp"
#include "news/leaderboard.hpp"
#include "news/limited.hpp"
#include "news/map_cache.hpp"
#include "news/patch_feed.hpp"
#include "news/patch_zh.hpp"
#include "news/publisher_news.hpp"
#include "tools/fakeworld/fixture.hpp"

namespace varo::news {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

Result<std::string> ok(const json& j) { return j.dump(); }

TEST(Limited, CalendarDates) {
  for (auto [t, want] : std::vector<std::pair<const char*, bool>>{{"2025-02-31", true},
                                                                  {"2025-13-01", false},
                                                                  {"2025-1-01", false},
                                                                  {"2025-02-00", false},
                                                                  {"2025-02-03T00:00", false},
                                                                  {"0000-12-31", true},
                                                                  {"2025/02/03", false}})
    EXPECT_EQ(limited::is_calendar_date(t), want) << t;
}

TEST(Limited, EachHalfFailsOnItsOwnAndElementsAreFiltered) {
  json events = {{"fetchedAt", "2025-01-01T00:00:00Z"},
                 {"items",
                  {{{"slug", "a"}, {"title", "A"}, {"start", "2025-02-01"}, {"end", "2025-02-31"}},
                   {{"slug", "b"}, {"title", "B"}, {"start", "2025-02-01"}, {"end", "2025-13-01"}},
                   {{"slug", ""}, {"title", "C"}, {"start", "2025-02-01"}, {"end", "2025-02-02"}},
                   {{"slug", "d"},
                    {"title", "D"},
                    {"start", "2025-02-01"},
                    {"end", "2025-02-02"},
                    {"precision", ""},
                    {"yearInferred", "no"}}}}};
  auto r = limited::build_result(ok(events), fail("数据源请求失败（HTTP 404 Not Found）"));
  EXPECT_TRUE(r["store"].is_null());
  EXPECT_EQ(r["storeError"], "商店数据不可用：数据源请求失败（HTTP 404 Not Found）");
  EXPECT_EQ(r["eventsError"], "");
  ASSERT_EQ(r["events"]["items"].size(), 2u);
  EXPECT_EQ(r["events"]["items"][0]["precision"], "day");
  EXPECT_EQ(r["events"]["items"][1]["precision"], "");
  EXPECT_EQ(r["events"]["items"][1]["yearInferred"], true);
  std::vector<std::string> keys;
  for (auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"events", "store", "eventsError", "storeError"}));
}

TEST(Limited, StoreRules) {
  json store = {{"ending",
                 {{{"name", "X"}, {"end", "2025-01-07T18:00:00Z"}, {"price", 12.5}},
                  {{"name", "Y"}, {"end", "2025-01-07T18:00"}, {"price", -3}},
                  {{"name", "Z"}, {"end", "2025-01-07T18:0"}},
                  {{"name", "W"}, {"end", "2025/01/07 18:00:00"}},
                  {{"name", 5}, {"end", "2025-01-07T18:00:00Z"}}}},
                {"rotation", {{"periodDays", -1}}},
                {"unknownEndSections",
                 {{{"section", "S"}, {"count", 0}},
                  {{"section", "S"}, {"count", -2}},
                  {{"section", "S"}, {"count", 1.5}},
                  {{"section", ""}, {"count", 3}},
                  {{"section", "T"}, {"count", 2}}}}};
  auto r = limited::build_result(fail("x"), ok(store));
  const auto& s = r["store"];
  ASSERT_EQ(s["ending"].size(), 2u);
  EXPECT_TRUE(s["ending"][0]["price"].is_null());
  EXPECT_EQ(s["ending"][1]["price"], -3);
  EXPECT_EQ(s["stale"], true);
  EXPECT_EQ(s["periodDays"], 0);
  EXPECT_EQ(s["lastClosed"], "");
  EXPECT_EQ(s["unknownEndSections"], json::parse(R"([{"section":"T","count":2}])"));
  for (const char* bad : {"[]", "{}", R"({"ending":{}})"})
    EXPECT_EQ(limited::build_result(fail("x"), std::string(bad))["storeError"], "商店数据缺少 ending 数组") << bad;
  EXPECT_TRUE(
      limited::build_result(std::string("{\"items\":[\xff]}"), fail("x"))["eventsError"].get<std::string>().starts_with(
          "活动数据解析失败："));
}

TEST(Leaderboard, RefusalsInOrder) {
  struct Case {
    std::string body;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"{", "排行榜数据解析失败："},
           {R"({"schemaVersion":"1"})", "排行榜数据缺少 schemaVersion"},
           {R"({"schemaVersion":1.0})", "排行榜数据缺少 schemaVersion"},
           {R"({"schemaVersion":2})", "排行榜数据版本不支持：2"},
           {R"({"schemaVersion":1})", "排行榜数据缺少 platforms 数组"},
           {R"({"schemaVersion":1,"platforms":[{"platform":""},{}]})", "排行榜数据里没有任何可用平台"},
           {std::string(2'000'001, ' '), "排行榜数据过大，拒绝加载"},
       }) {
    auto r = leaderboard::parse_leaderboard(c.body);
    ASSERT_FALSE(r) << c.body.substr(0, 60);
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
  // The reader's English stands behind the mark only; the sentence is the specified one.
  const auto damaged = leaderboard::parse_leaderboard("{");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(text::without_detail(damaged.error()), "排行榜数据解析失败：");
  EXPECT_NE(damaged.error().find("\n详情：[json.exception.parse_error"), std::string::npos) << damaged.error();
}

TEST(Leaderboard, PlayersSortedStablyAndSummaryComputed) {
  json doc = {{"schemaVersion", 1},
              {"platforms",
               {{{"platform", "PC"},
                 {"players",
                  {{{"rank", 7}, {"name", "C"}, {"rp", 8000}},
                   {{"rank", 1}, {"name", ""}, {"rp", 9500}, {"untracked", true}},
                   {{"rank", 2}, {"name", "A"}, {"rp", 9000}, {"delta24h", -120}},
                   {{"rank", 2}, {"name", "B"}, {"rp", 9000}, {"delta24h", 3.5}},
                   {{"rank", 3}, {"name", "   "}, {"rp", 1}},
                   {{"rank", 0}, {"name", "Z"}, {"rp", 1}},
                   {{"rank", 4}, {"name", "Z"}, {"rp", -5}},
                   {{"rank", 4}, {"name", "Z"}, {"rp", 4294967296ull}}}}},
                {{"platform", "PS4"}, {"summary", {{"seats", 4294967297ull}, {"tracked", 2.5}, {"topPlayer", "Q"}}}}}}};
  auto r = leaderboard::parse_leaderboard(doc.dump());
  ASSERT_TRUE(r) << r.error();
  const auto& pc = (*r)["platforms"][0];
  std::vector<std::string> names;
  for (const auto& p : pc["players"]) names.push_back(p["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"", "A", "B", "C"}));
  EXPECT_EQ(pc["players"][0]["untracked"], true);
  EXPECT_FALSE(pc["players"][1].contains("untracked"));
  EXPECT_EQ(pc["players"][1]["delta24h"], -120);
  EXPECT_EQ(pc["players"][2]["delta24h"], 0);
  EXPECT_EQ(pc["summary"],
            json::parse(R"({"tracked":3,"seats":4,"cutoff":8000,"cutoffRank":7,"topRp":9000,"topPlayer":"A"})"));
  // A count beyond 32 bits is refused, not cut to its low bits.
  EXPECT_EQ((*r)["platforms"][1]["summary"],
            json::parse(R"({"tracked":0,"seats":0,"cutoff":0,"cutoffRank":0,"topRp":0,"topPlayer":"Q"})"));
}

TEST(Leaderboard, HistoryDays) {
  json doc = {{"days",
               {{{"day", "2025-13-45"}, {"ts", 5}, {"values", {{"X1", 3}, {"PC", 20000}, {"MOBILE", 1}}}},
                {{"day", "2025-01-01"}, {"values", {{"PC", 0}, {"MOBILE", 20000}}}},
                {{"day", "2025-1-01"}, {"values", {{"PC", 1}}}},
                {{"day", "2025-01-02"}, {"ts", -1}, {"values", {{"SWITCH", 4294967295ull}}}}}}};
  auto r = leaderboard::parse_history(doc.dump());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json::parse(R"([{"day":"2025-13-45","ts":5,"values":{"PC":20000,"X1":3}},
                                {"day":"2025-01-02","ts":0,"values":{"SWITCH":4294967295}}])"));
  std::string exact = R"({"days":[]})" + std::string(100'000 - 11, ' ');
  EXPECT_TRUE(leaderboard::parse_history(exact));
  EXPECT_EQ(leaderboard::parse_history(exact + " ").error(), "猎杀底分历史数据过大，拒绝加载");
  EXPECT_EQ(leaderboard::parse_history("[]").error(), "猎杀底分历史缺少 days 数组");
}

TEST(PatchZh, ParseAndValidate) {
  struct Case {
    std::string doc;
    std::string want;  // "" = valid; "parse" = does not parse
  };
  std::string zh4000, zh4001;
  for (int i = 0; i < 4000; ++i) zh4000 += "汉";
  zh4001 = zh4000 + "汉";
  auto entries = [](int n) {
    json e = json::object();
    for (int i = 0; i < n; ++i) e["k" + std::to_string(i)] = "v";
    return json{{"schemaVersion", 1}, {"entries", e}}.dump();
  };
  for (const auto& c : std::vector<Case>{
           {R"({"schemaVersion":1,"entries":{"a":"b"}})", ""},
           {R"({"schemaVersion":2,"entries":{"a":"b"}})", "译文载荷协议不匹配（schemaVersion=2）"},
           {R"({"schemaVersion":1})", "译文载荷为空"},
           {R"({"schemaVersion":1,"entries":{},"bodies":{}})", "译文载荷为空"},
           {entries(4000), ""},
           {entries(4001), "译文载荷条目数超过上限"},
           {json{{"schemaVersion", 1}, {"entries", {{"a", zh4000}}}}.dump(), ""},
           {json{{"schemaVersion", 1}, {"entries", {{"a", zh4001}}}}.dump(), "译文单条超过长度上限"},
           {R"({"schemaVersion":1,"entries":{"a":" 　"}})", "译文载荷存在空键或空译文"},
           {R"({"schemaVersion":1,"bodies":{"123456":{"zh":["x"],"source":"project"}}})", ""},
           {R"({"schemaVersion":1,"bodies":{"123456789012345678901234":{"zh":["x"],"source":"ea-official"}}})", ""},
           {R"({"schemaVersion":1,"bodies":{"12345":{"zh":["x"],"source":"project"}}})", "正文 gid 形态异常：12345"},
           {R"({"schemaVersion":1,"bodies":{"12a456":{"zh":["x"],"source":"project"}}})", "正文 gid 形态异常：12a456"},
           {R"({"schemaVersion":1,"bodies":{"123456":{"zh":[],"source":"project"}}})", "正文段落数异常：123456"},
           {R"({"schemaVersion":1,"bodies":{"123456":{"zh":[" "],"source":"project"}}})",
            "正文段落存在空值或超长：123456"},
           {R"({"schemaVersion":1,"bodies":{"123456":{"zh":["x"],"source":"other"}}})", "parse"},
           {R"({"schemaVersion":1,"schemaVersion":1,"entries":{"a":"b"}})", "parse"},
           {R"({"schemaVersion":-1,"entries":{"a":"b"}})", "parse"},
           {R"({"schemaVersion":4294967296,"entries":{"a":"b"}})", "parse"},
           {R"({"schemaVersion":1,"entries":{"a":null}})", "parse"},
       }) {
    auto p = patch_zh::parse_payload(c.doc);
    if (c.want == "parse") {
      EXPECT_FALSE(p) << c.doc;
      continue;
    }
    ASSERT_TRUE(p) << c.doc.substr(0, 80) << ": " << p.error();
    auto v = patch_zh::validate(*p);
    EXPECT_EQ(v.value_or(""), c.want) << c.doc.substr(0, 80);
  }
  // Repeated keys inside "entries" keep the later value; unknown members are not kept.
  auto p = patch_zh::parse_payload(R"({"extra":1,"schemaVersion":1,"entries":{"a":"1","a":"2"}})");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->dump(), R"({"schemaVersion":1,"generatedAt":"","entries":{"a":"2"},"bodies":{}})");
}

TEST(NewsPages, ExtractNextData) {
  const std::string open = R"(<script id="__NEXT_DATA__" type="application/json">)";
  struct Case {
    std::string page;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{
           {"<html>" + open + R"({"a":1}</script>)" + open + R"({"a":2}</script>)", R"({"a":1})"},
           {R"(<script type="application/json" id="__NEXT_DATA__">{}</script>)",
            "页面缺少 __NEXT_DATA__，数据源结构可能已变化"},
           {R"(<script id='__NEXT_DATA__' type='application/json'>{}</script>)",
            "页面缺少 __NEXT_DATA__，数据源结构可能已变化"},
           {open + R"({"a":1})", "__NEXT_DATA__ 未闭合"},
           {open + R"( {"a":1} x</script>)", "解析 __NEXT_DATA__ 失败："},
           {open + " \n 7 \n</script>", "7"},
       }) {
    auto r = publisher::extract_next_data(c.page);
    if (r) EXPECT_EQ(r->dump(), c.want);
    else EXPECT_TRUE(r.error().starts_with(c.want)) << r.error();
  }
}

TEST(NewsPages, CategoriesAndItems) {
  EXPECT_EQ(publisher::news_category("遊戲更新", "全新聯動活動"), "版本更新");
  EXPECT_EQ(publisher::news_category("公告", "全新聯動活動"), "活动赛事");
  EXPECT_EQ(publisher::news_category("活動", "新聞"), "游戏资讯");
  EXPECT_EQ(publisher::news_category("", "新活动"), "游戏资讯");
  auto items = json::parse(R"([{"slug":"a","title":"A","date":"2024-05-01T08:00:00Z","image":{"x":1}},
    {"title":"B"},{"slug":"c d/e","title":"","date":5},{"slug":"d","title":"D","summary":"S","image":"i"},{"slug":"e","title":"E"}])");
  auto out = publisher::parse_feed_news_items(items, 3);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].date, "2024-05-01");
  EXPECT_EQ(out[0].image, "");
  EXPECT_EQ(out[1].link, publisher::publisher_news_url() + "/c d/e");
  EXPECT_EQ(out[1].date, "");
  const json want{{"title", "D"},
                  {"summary", "S"},
                  {"link", publisher::publisher_news_url() + "/d"},
                  {"date", ""},
                  {"slug", "d"},
                  {"image", "i"},
                  {"category", "游戏资讯"}};
  EXPECT_EQ(out[2].to_json().dump(), want.dump());
  auto page = publisher::parse_page_news_entries(json::parse(
      R"([{"slug":"p","title":"T","publishingDate":"２０２４-05-01Tx","image":{"ar16X9":"pic"},"type":"改版"},{"slug":"q","title":"U","image":"pic"}])"));
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].date, "２０２４-05-01");  // characters, not bytes
  EXPECT_EQ(page[0].image, "pic");
  EXPECT_EQ(page[1].image, "");
  EXPECT_EQ(publisher::item_of(page[0]).category, "版本更新");
}

TEST(NewsPages, ListPageItemsAndArticle) {
  auto both =
      json::parse(R"({"props":{"pageProps":{"newsDataFallback":{"items":[]},"initialNewsData":{"items":[1]}}}})");
  EXPECT_EQ(publisher::list_page_items(both), json::array());
  auto second =
      json::parse(R"({"props":{"pageProps":{"newsDataFallback":{"items":{}},"initialNewsData":{"items":[1]}}}})");
  EXPECT_EQ(publisher::list_page_items(second), json::parse("[1]"));
  auto a = publisher::article_of(
      json::parse(
          R"({"props":{"pageProps":{"articleDetailsFallback":{"title":null,"publishingDate":"2025-03-04T10:00:00Z","body":"<p>x</p>"}}}})"),
      "L");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->dump(), R"({"title":"未命名文章","date":"2025-03-04","html":"<p>x</p>","image":"","link":"L"})");
  EXPECT_EQ(publisher::article_of(json::parse(R"({"props":{"pageProps":{"articleDetailsFallback":{"body":7}}}})"), "L")
                .error(),
            "文章正文为空，数据源结构可能已变化。");
  struct Slug {
    std::string in, want;
  };
  for (const auto& s : std::vector<Slug>{{std::string(80, 'a'), std::string(80, 'a')},
                                         {std::string(81, 'a'), "文章标识无效。"},
                                         {" abc-1 ", "abc-1"},
                                         {"abc_1", "文章标识无效。"},
                                         {"abc%201", "文章标识无效。"},
                                         {"../x", "文章标识无效。"},
                                         {"  ", "缺少文章标识。"}}) {
    auto r = publisher::checked_slug(s.in);
    EXPECT_EQ(r ? *r : r.error(), s.want) << s.in;
  }
}

using patch_feed::BlockKind;
using patch_feed::ContentBlock;

TEST(Markup, Blocks) {
  struct Case {
    std::string markup;
    std::vector<ContentBlock> want;
  };
  const auto P = BlockKind::Paragraph, L = BlockKind::ListItem, H = BlockKind::Heading, R = BlockKind::TableRow;
  for (const auto& c : std::vector<Case>{
           {R"([p]\[Season 25\] changes[/p])", {{"", "[Season 25] changes", P}}},
           {"[p][Season 25] changes[/p]", {{"", "changes", P}}},
           {"a [ b", {{"", "a [ b", P}}},
           {"[img]https://x/y.png[/img][previewyoutube=abc;full][/previewyoutube]Text", {{"", "Text", P}}},
           {"[list][*]A[*]B[/list]", {{"", "A", L}, {"", "B", P}}},
           {"[h1]Balance[/h1][h2]Weapons[/h2][p]R-99: less recoil[/p][h1]Maps[/h1][p]x[/p]",
            {{"Balance", "Balance", H},
             {"Balance / Weapons", "Weapons", H},
             {"Balance / Weapons", "R-99: less recoil", P},
             {"Maps", "Maps", H},
             {"Maps", "x", P}}},
           {"[tr][th]Item[/th][th]Change[/th][/tr][tr][td]A[/td][td][/td][td]C[/td][/tr]",
            {{"", "Item | Change", R}, {"", "A |  | C", R}}},
           {"[tr][td]A[/td][td][/td][/tr]", {{"", "A | ", R}}},
           {"[p]• Fixed a crash[/p][p]-Fixed a crash[/p][p]- 5 fixes[/p][p]-5 fixes[/p][p]---[/p][p]•[/p]",
            {{"", "Fixed a crash", L}, {"", "Fixed a crash", L}, {"", "5 fixes", L}, {"", "-5 fixes", P}}},
           {"[p]Read [url=X]the notes[/url] now[/p]", {{"", "Read the notes (X) now", P}}},
           {"[p][url=\"'https://a'\"][/url][/p]", {{"", "https://a", P}}},
           {"[p]\xE2\x80\x8B"
            "zero\xC2\xA0width[/p]",
            {{"", "zero width", P}}},
       }) {
    EXPECT_EQ(patch_feed::markup_to_blocks(c.markup), c.want) << c.markup;
  }
}

TEST(Markup, HostileInputStaysLinear) {
  std::string deep = std::string(10'000, '[') + "x";
  auto blocks = patch_feed::markup_to_blocks(deep);
  ASSERT_EQ(blocks.size(), 1u);  // unclosed brackets stay text
  EXPECT_EQ(blocks[0].text, deep);
  std::string lines;
  for (int i = 0; i < 100'000; ++i) lines += "[p]Fixed: line " + std::to_string(i) + "[/p]\n";
  EXPECT_EQ(patch_feed::markup_to_blocks(lines).size(), 100'000u);
}

TEST(Classifier, TitlesAndLines) {
  for (auto [t, want] : std::vector<std::pair<const char*, bool>>{{"varo legends™ - latest update", true},
                                                                  {"varo legends: 5/13/2025 update", true},
                                                                  {"varo legends 13/05/2025", false},
                                                                  {"varo legends mobile update", false},
                                                                  {"varo legends 5/13/1999", false},
                                                                  {"varo legends", false}})
    EXPECT_EQ(patch_feed::is_update_title(t), want) << t;
  auto line = patch_feed::classify_line("  • Known Issue : lag ");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->first, patch_feed::ChangeKind::Investigating);
  EXPECT_EQ(line->second, "lag");
  EXPECT_FALSE(patch_feed::classify_line("Fixed an issue"));
  EXPECT_FALSE(patch_feed::classify_line("fixes: x"));
  EXPECT_FALSE(patch_feed::classify_line("--- ..."));
}

json news_item(std::string gid, std::string title, std::string contents, json date = 1) {
  return json{{"gid", gid},
              {"feedname", "steam_community_announcements"},
              {"title", title},
              {"contents", contents},
              {"date", date}};
}

TEST(Classifier, ItemsTiersAndChanges) {
  json items = json::array({
      news_item("1", "Varo Legends: 5/13/2025 Update",
                "[p]Fixed:[/p][p]Crash on start[/p][p]Known Issue: lag[/p][p]Stutter[/p]", 10),
      news_item("1", "Varo Legends Patch Notes", "dup", 99),
      news_item("2", "Ranked Matchmaking Update", "[p]Fixed: x[/p][p]plain[/p]", 20),
      news_item("3", "Varo Legends - Latest Update", "[p]Testing: new queue[/p]", 20),
      news_item("4", "Varo Legends Patch Notes [AMA]", "", 30),
      news_item("5", "New Trailer", "[previewyoutube=a][/previewyoutube]", 40),
      news_item(
          "6", "Season Patch Notes",
          "[list][*]Unlabelled item[*][/list][p]Plain paragraph[/p][h2]Weapons[/h2][p]Adjusted:[/p][p]R-99 recoil[/p]",
          5),
      news_item("7", "Varo Legends Anti-Cheat Update", "", 1.5),
      json{{"gid", "8"}, {"feedname", "other"}, {"title", "Patch Notes"}},
  });
  auto out = patch_feed::classify_news_items(items);
  std::vector<std::string> ids, tiers;
  for (const auto& i : out) {
    ids.push_back(i["id"]);
    tiers.push_back(i["tier"]);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"2", "3", "1", "6", "7"}));
  EXPECT_EQ(tiers,
            (std::vector<std::string>{"designer_note", "matchmaking_test", "hotfix", "patch_note", "anticheat"}));
  EXPECT_EQ(out[2]["changes"], json::parse(R"([{"kind":"fixed","heading":null,"text":"Crash on start"},
                                               {"kind":"investigating","heading":null,"text":"lag"}])"));
  EXPECT_EQ(out[0]["changes"], json::parse(R"([{"kind":"fixed","heading":null,"text":"x"}])"));
  EXPECT_EQ(out[3]["changes"], json::parse(R"([{"kind":"text","heading":null,"text":"Unlabelled item"},
                                               {"kind":"adjusted","heading":"Weapons","text":"R-99 recoil"}])"));
  EXPECT_EQ(out[4]["publishedAt"], 0);
  EXPECT_EQ(out[2]["body"], "Fixed:\nCrash on start\nKnown Issue: lag\nStutter");
  std::vector<std::string> keys;
  for (auto& [k, v] : out[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "publishedAt", "sourceUrl", "tier", "changes", "truncated",
                                            "body", "sourceLabel"}));
}

TEST(Classifier, ChangeAndBodyCaps) {
  auto fixes = [](int n) {
    std::string c = "[p]Fixed:[/p]";
    for (int i = 0; i < n; ++i) c += "[p]f" + std::to_string(i) + "[/p]";
    return c;
  };
  auto six = patch_feed::classify_news_items(json::array({news_item("1", "Varo Legends - Latest Update", fixes(600))}));
  EXPECT_EQ(six[0]["changes"].size(), 600u);
  EXPECT_EQ(six[0]["truncated"], false);
  auto more =
      patch_feed::classify_news_items(json::array({news_item("1", "Varo Legends - Latest Update", fixes(601))}));
  EXPECT_EQ(more[0]["changes"].size(), 600u);
  EXPECT_EQ(more[0]["truncated"], true);
  std::string big(60'001, 'x');
  auto body = patch_feed::classify_news_items(json::array({news_item("1", "Varo Legends - Latest Update", big)}));
  EXPECT_EQ(body[0]["body"], std::string(60'000, 'x') + "\u2026");
}

TEST(PatchFeed, BodyAndErrorTexts) {
  EXPECT_TRUE(patch_feed::parse_news_body("x").error().starts_with("数据源返回的不是可解析 JSON："));
  EXPECT_EQ(patch_feed::parse_news_body(R"({"appnews":{}})").error(), "数据源结构已变化（缺少 appnews.newsitems）");
  EXPECT_EQ(*patch_feed::parse_news_body(R"({"appnews":{"newsitems":[]}})"), json::array());
  EXPECT_EQ(patch_feed::unavailable_error({}, "r"), "版本改动数据源暂时不可用（r）");
  EXPECT_EQ(patch_feed::unavailable_error({"a", "b"}, "r"), "版本改动数据源暂时不可用：a；b（r）");
}

TEST(MapCache, AddressesAndNames) {
  for (auto [u, want] : std::vector<std::pair<const char*, bool>>{{"https://www.ea.com/a.png", true},
                                                                  {"https://WWW.EA.COM:8443/a.png", true},
                                                                  {"http://www.ea.com/a.png", false},
                                                                  {"https://cdn.www.ea.com/a.png", false},
                                                                  {"https://127.0.0.1/a.png", false},
                                                                  {"not a url", false},
                                                                  {"https://user@www.ea.com/a.png?x#y", true}})
    EXPECT_EQ(map_cache::is_allowed_url(u), want) << u;
  EXPECT_NE(map_cache::cache_stem("https://www.ea.com/a.png"), map_cache::cache_stem("https://www.ea.com/A.png"));
  EXPECT_NE(map_cache::cache_stem("https://www.ea.com/a.png"), map_cache::cache_stem(" https://www.ea.com/a.png"));
  EXPECT_EQ(map_cache::cache_stem("x"), fmt::format("{:016x}", digest::siphash13("x\xff")));
  EXPECT_EQ(map_cache::raster_extension("\x89PNG\r\n\x1a\nrest"), "png");
  EXPECT_EQ(map_cache::raster_extension("\xff\xd8\xff\xe0"), "jpg");
  EXPECT_EQ(map_cache::raster_extension(std::string_view("RIFF\x10\0\0\0WEBPVP8 ", 16)), "webp");
  EXPECT_EQ(map_cache::raster_extension("GIF89a"), "gif");
  EXPECT_FALSE(map_cache::raster_extension("<svg xmlns=\"http://www.w3.org/2000/svg\"/>"));
  EXPECT_FALSE(map_cache::raster_extension("<!doctype html>"));
}

TEST(MapCache, PruneKeepsTheNewestWithinTheLimit) {
  fakeworld::ScratchDir dir;
  auto file = [&](const std::string& name, std::size_t size, int age_s) {
    { std::ofstream(dir.path / name, std::ios::binary) << std::string(size, 'x'); }
    fs::last_write_time(dir.path / name, fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
  };
  file("old.png", 400, 300);
  file("mid.png", 400, 200);
  file("new.png", 400, 100);
  file("a.png.tmp.1.2", 5000, 900);
  fs::create_directory(dir.path / "sub");
  map_cache::prune(dir.path, 1200);  // exactly at the limit: nothing goes
  EXPECT_TRUE(fs::exists(dir.path / "old.png"));
  map_cache::prune(dir.path, 800);
  EXPECT_FALSE(fs::exists(dir.path / "old.png"));
  EXPECT_TRUE(fs::exists(dir.path / "mid.png"));
  EXPECT_TRUE(fs::exists(dir.path / "new.png"));
  EXPECT_TRUE(fs::exists(dir.path / "a.png.tmp.1.2"));
  EXPECT_TRUE(fs::exists(dir.path / "sub"));
}

}  // namespace
}  // namespace varo::news
