// The tournament parameters, the page cache and the two page readers, each against a small table.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/atomic_file.hpp"
#include "core/paths.hpp"
#include "core/test_seams.hpp"
#include "core/testing/log_lines.hpp"
#include "esports/bracket.hpp"
#include "esports/cache.hpp"
#include "esports/matrix.hpp"
#include "esports/params.hpp"

namespace varo::algs_matrix {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The table pins two different rules: a day id may carry leading zeros, so "Day001" passes, while
// a stage refuses it even though "Day01" is fine for both. The number itself has to stay small:
// "Day9" passes, "Day0", "Day10" and "Day256" fail under either rule.
TEST(AlgsParams, FixedListsAreComparedExactly) {
  // "Ghost" counts as a valid split, so a query for it gets past the parameter check and goes on
  // to fetch a page.
  EXPECT_TRUE(is_valid_split("Ghost"));
  EXPECT_FALSE(is_valid_split("y5-split2"));
  EXPECT_FALSE(is_valid_split(" Y5-Split2"));
  // The lookup goes one way, from the display name to the slug used in page addresses. The
  // singular "ALGS Championship" maps to a plural slug, and neither that plural form with a space
  // nor a ready-made slug such as "Pro-League" is accepted as input.
  EXPECT_EQ(league_slug("ALGS Championship"), "ALGS-Championships");
  EXPECT_EQ(league_slug("ALGS Championships"), std::nullopt);
  EXPECT_EQ(league_slug("Pro-League"), std::nullopt);
  EXPECT_FALSE(is_valid_region("na"));
  struct Case {
    const char* text;
    bool stage, day;
  };
  // Named stages and day ids do not overlap freely: "Group Stage" is only a stage, "WinnersRound1"
  // only a day id, and "Finals" is both. The long row of zeros before the 3 shows that a day id is
  // judged by its value, not by its length.
  for (auto c :
       {Case{"Day9", true, true}, Case{"Day10", false, false}, Case{"Day001", false, true}, Case{"Day007", false, true},
        Case{"Day+1", true, true}, Case{"Day0", false, false}, Case{"Day", false, false}, Case{"Day01", true, true},
        Case{"WinnersRound1", false, true}, Case{"WinnersRound2", false, false}, Case{"Group Stage", true, false},
        Case{"Finals", true, true}, Case{"", false, false}, Case{"Day00000000000000000003", false, true},
        Case{"Day256", false, false}, Case{"../x", false, false}}) {
    EXPECT_EQ(is_valid_stage(c.text), c.stage) << c.text;
    EXPECT_EQ(is_valid_day_id(c.text), c.day) << c.text;
  }
}

TEST(AlgsCache, FileNamesKeepLettersDigitsDashAndDot) {
  // The name is the kind, an underscore, the key with other characters turned into underscores,
  // and ".json". Different keys can therefore end up with the same file name, which is why a
  // record also holds its key.
  EXPECT_EQ(cache_file_name("bracket", "Y5-Split2|ALGS-Playoffs"), "bracket_Y5-Split2_ALGS-Playoffs.json");
  EXPECT_EQ(cache_file_name("matrix", "a b/c:d.e"), "matrix_a_b_c_d.e.json");
  // The slash becomes an underscore, so the two dots are left as ordinary characters inside one
  // file name and do not lead to another folder.
  EXPECT_EQ(cache_file_name("matrix", "../x"), "matrix_.._x.json");
  EXPECT_EQ(cache_file_name("matrix", "总决赛|Day1"), "matrix_总决赛_Day1.json");
  // Letters outside ASCII are kept, as in the row above, but a byte that is not valid UTF-8 is
  // replaced. The second underscore here is that byte.
  EXPECT_EQ(cache_file_name("matrix", "\xff"), "matrix__.json");
}

// Each test starts with no clock offset and no cache folder, so records and moved clocks from an
// earlier test cannot decide its result. Tests load under the kind "matrix" and have to store
// under it as well for the helper to find their records.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_seams::set_clock_offsets({}, {});
    std::error_code ec;
    // The error_code overload reports failure without throwing, so a folder that cannot be removed
    // does not abort the set-up here.
    fs::remove_all(folder(), ec);
  }
  void TearDown() override { test_seams::set_clock_offsets({}, {}); }
  static fs::path folder() { return *paths::app_roaming_dir() / "algs-cache"; }
  static std::optional<CacheEntry> load(std::string_view key, CachePolicy p) {
    return load_cache_entry("matrix", key, p, nullptr);
  }
};

// Whether a record fetched `age` seconds ago is served; repeated when the second changed meanwhile.
bool served_at_age(std::int64_t age, bool permanent, CachePolicy policy) {
  // The age is exact only if the loader sees the same second as this function. With an age of 300
  // and a limit of 300, one tick between writing and loading would make it 301 and turn a hit into
  // a miss, so such a round is thrown away and repeated.
  for (;;) {
    const std::uint64_t now = test_seams::unix_secs();
    // The subtraction is done on signed values so that a negative age works: an age of -3600 gives
    // a stamp one hour ahead of now.
    const auto fetched = static_cast<std::uint64_t>(static_cast<std::int64_t>(now) - age);
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before the load below reads it. Writing the record by hand is what allows an
    // arbitrary fetched_at.
    std::ofstream(*cache_path("matrix", "aged"), std::ios::binary | std::ios::trunc)
        << nlohmann::json{{"fetched_at", fetched}, {"permanent", permanent}, {"payload", 1}}.dump();
    bool served = load_cache_entry("matrix", "aged", policy, nullptr).has_value();
    if (test_seams::unix_secs() == now) return served;
  }
}

// Two policies are crossed with age and permanence: max_age looks at the age alone, permanent_only
// at the flag alone.
TEST_F(CacheTest, PoliciesServeByAgeOrPermanence) {
  struct Case {
    std::int64_t age;
    bool permanent;
    CachePolicy policy;
    bool served;
  };
  // The limit is inclusive: 300 seconds is still served and 301 is not. The last row is more than
  // twelve years old and is served all the same, because permanent_only ignores the age.
  for (const auto& c :
       {Case{300, false, CachePolicy::max_age(300), true}, Case{301, false, CachePolicy::max_age(300), false},
        Case{-3600, false, CachePolicy::max_age(300), true},  // clock turned back: age 0
        Case{301, true, CachePolicy::max_age(300), false},    // permanence plays no part
        Case{1, false, CachePolicy::permanent_only(), false},
        Case{400'000'000, true, CachePolicy::permanent_only(), true}}) {
    EXPECT_EQ(served_at_age(c.age, c.permanent, c.policy), c.served) << c.age << " " << c.permanent;
  }
  store_cache_entry("matrix", "k", ojson{{"x", 1}}, false);
  EXPECT_EQ(load("k", CachePolicy::max_age(300))->payload, (ojson{{"x", 1}}));
  // The same fresh record that max_age has just served is refused here, because it was stored with
  // permanent set to false.
  EXPECT_FALSE(load("k", CachePolicy::permanent_only()));
  // The folder removed while running: a miss, then the next store recreates it.
  fs::remove_all(folder());
  EXPECT_FALSE(load("k", CachePolicy::max_age(300)));
  store_cache_entry("matrix", "k", ojson{{"x", 3}}, true);
  EXPECT_TRUE(load("k", CachePolicy::permanent_only()));
}

// A record that cannot be written (a key too long for a file name) is said in the log once,
// however often the data is fetched after; the other records are still written.
TEST_F(CacheTest, AFailedWriteIsLoggedOnce) {
  // With "matrix_" in front and ".json" behind, the name comes to 312 bytes, above the 255 that
  // common Linux file systems allow, so creating the file fails without any need to change
  // permissions.
  const std::string too_long(300, 'k');
  // The log may already hold such lines, so the test compares the count before and after and does
  // not expect an absolute number.
  const auto before = varo::testing::main_log_count("赛事数据缓存写入失败");
  // A failed store does not throw; three failures in a row must leave a single new line in the
  // log.
  for (int i = 0; i < 3; ++i) store_cache_entry("matrix", too_long, ojson{{"x", 2}}, false);
  EXPECT_FALSE(load(too_long, CachePolicy::max_age(300)));
  EXPECT_EQ(varo::testing::main_log_count("赛事数据缓存写入失败") - before, 1u);
  store_cache_entry("matrix", "other", ojson{{"x", 3}}, false);
  EXPECT_EQ(load("other", CachePolicy::max_age(300))->payload, (ojson{{"x", 3}}));
}

// Every text is parsed for the key "k", without touching the disk. A text that breaks a rule gives
// no entry at all, never a partly filled one.
TEST_F(CacheTest, RecordsBreakingTheFileRulesReadAsAbsent) {
  struct Case {
    std::string text;
    bool present, permanent;
  };
  // Accepted are an object with its members in any order and an array holding time, permanence and
  // payload by position. Unknown members and trailing white space are tolerated; trailing text, a
  // repeated payload, a negative time, a permanence that is not a boolean and invalid UTF-8 are
  // not. A record without "key" is accepted, but one naming another key is refused.
  const std::vector<Case> cases = {
      {R"({"fetched_at":5,"permanent":true,"payload":{}})", true, true},
      {R"({"payload":{},"fetched_at":5})", true, false},  // any order; no "permanent"
      {R"({"fetched_at":5,"payload":{},"extra":[1]})", true, false},
      {R"([5,true,{}])", true, true},
      {"{\"fetched_at\":5,\"payload\":{}}\n ", true, false},
      {R"({"fetched_at":5,"payload":{}} x)", false, false},
      {R"({"fetched_at":5,"payload":{},"payload":{}})", false, false},
      {R"({"fetched_at":5})", false, false},
      {R"({"payload":{}})", false, false},
      {R"({"fetched_at":-5,"payload":{}})", false, false},
      {R"({"fetched_at":5,"permanent":"yes","payload":{}})", false, false},
      {R"({"fetched_at":5,"payload":{},"key":"other"})", false, false},
      {R"({"fetched_at":5,"payload":{},"key":"k"})", true, false},
      {"{\"fetched_at\":5,\"payload\":\"\xff\"}", false, false},
      {"", false, false},
      {R"({"fetched_at":5,"payload":{)", false, false},
  };
  for (const auto& c : cases) {
    auto e = parse_cache_record(c.text, "k", nullptr);
    EXPECT_EQ(e.has_value(), c.present) << c.text;
    // Permanence can be read only from an entry that exists. A row that should be present but is
    // not has already failed on the check above.
    if (e) {
      EXPECT_EQ(e->permanent, c.permanent) << c.text;
    }
  }
}

// "Y5|A" and "Y5_A" share a file: each lookup answers its own payload or nothing, never the other's.
TEST_F(CacheTest, KeysSharingAFileNeverAnswerForEachOther) {
  // Both keys give the file name "matrix_Y5_A.json", so the second store overwrites the first and
  // only the last key written can be found.
  store_cache_entry("matrix", "Y5|A", ojson{{"who", "pipe"}}, false);
  store_cache_entry("matrix", "Y5_A", ojson{{"who", "underscore"}}, false);
  EXPECT_FALSE(load("Y5|A", CachePolicy::max_age(300)));
  EXPECT_EQ(load("Y5_A", CachePolicy::max_age(300))->payload["who"], "underscore");
  // Storing the first key again takes the file back, and now the other key misses. Sharing a file
  // costs an extra fetch but does not return wrong data.
  store_cache_entry("matrix", "Y5|A", ojson{{"who", "pipe"}}, false);
  EXPECT_EQ(load("Y5|A", CachePolicy::max_age(300))->payload["who"], "pipe");
  EXPECT_FALSE(load("Y5_A", CachePolicy::max_age(300)));
}

// A store that dies after writing its working copy leaves the old record; the start-up sweep
// removes the left-over working file.
TEST_F(CacheTest, AbandonedStoreKeepsTheOldRecord) {
  store_cache_entry("matrix", "k", ojson{{"v", "old"}}, false);
  // The store runs in a child process so that it can be cut off in the middle while the parent
  // survives to inspect the folder.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The hook ends the child as soon as the step "written" is reported. _exit runs no destructors
    // or exit handlers, so nothing gets a chance to tidy up the working file, much as in a real
    // crash.
    atomic_file::set_step_hook([](std::string_view step) {
      if (step == "written") _exit(0);
    });
    store_cache_entry("matrix", "k", ojson{{"v", "new"}}, false);
    // Reached only if the hook did not end the process. The code 3 then fails the status check in
    // the parent, so a renamed or dropped step cannot let the test pass unnoticed.
    _exit(3);
  }
  int status = 0;
  // Waiting for the child also makes sure that it has finished with the folder before the parent
  // reads it.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(load("k", CachePolicy::max_age(300))->payload["v"], "old");
  // Anything in the folder other than the record itself counts as left over. Exactly one such file
  // is expected, and its name is not assumed.
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(folder()))
    if (e.path().filename() != "matrix_k.json") left.push_back(e.path());
  ASSERT_EQ(left.size(), 1u);
  // The file is only moments old, and the sweep below spares files younger than 60 seconds.
  // Setting its time back five minutes makes it stale without waiting.
  fs::last_write_time(left[0], fs::file_time_type::clock::now() - std::chrono::minutes(5));
  EXPECT_EQ(atomic_file::sweep_stale_working_files(folder(), 60s), 1u);
  EXPECT_FALSE(fs::exists(left[0]));
  // The sweep must remove the working file only; the old record is still readable afterwards.
  EXPECT_EQ(load("k", CachePolicy::max_age(300))->payload["v"], "old");
}

// ---- bracket page reader ----

std::string anchor(std::string_view bracket, std::string_view json, char q = '"') {
  // The JSON sits inside an attribute, so its double quotes are written as entities: {"a":1}
  // becomes {&quot;a&quot;:1}. Other characters go in unchanged, which lets a test place a raw ">"
  // or an entity of its own in a name. The last parameter chooses the quote around the attributes.
  std::string enc;
  for (char c : json) enc += c == '"' ? std::string("&quot;") : std::string(1, c);
  return "<a href=\"#\" data-bracket=" + std::string(1, q) + std::string(bracket) + std::string(1, q) +
         " data-rankings=" + std::string(1, q) + enc + std::string(1, q) + ">x</a>";
}

// The names come out in document order, so comparing the result with a list checks the ranking as
// well as the membership.
std::vector<std::string> names(const ojson& teams) {
  std::vector<std::string> out;
  for (const auto& t : teams) out.push_back(t["name"]);
  return out;
}

// All these pages must end in the same error, whether there is no anchor at all or an anchor whose
// rankings cannot be used.
TEST(BracketReader, PagesWithoutUsableAnchorsFail) {
  // A score has to be a whole number, not negative, and below 4294967296, which is one more than
  // 32 unsigned bits can hold. A missing, fractional or quoted score spoils the anchor, and so do
  // a repeated "rankings" member, a raw ">" in the attribute and an attribute without quotes.
  // Valid JSON with empty lists does not count as data either.
  for (std::string page :
       {std::string(""), std::string("<html><a href=x>y</a></html>"),
        anchor("", R"({"rankings":[{"teamName":"A","score":1}]})"),
        anchor("AvB", R"({"rankings":[{"teamName":"A","score":1}])"),  // unterminated
        anchor("AvB", R"({"rankings":[],"top10":[]})"), anchor("AvB", R"({"rankings":[{"teamName":"A"}]})"),
        anchor("AvB", R"({"rankings":[{"teamName":"A","score":-1}]})"),
        anchor("AvB", R"({"rankings":[{"teamName":"A","score":1.5}]})"),
        anchor("AvB", R"({"rankings":[{"teamName":"A","score":"1"}]})"),
        anchor("AvB", R"({"rankings":[{"teamName":"A","score":4294967296}]})"),
        anchor("AvB", R"({"rankings":[],"rankings":[{"teamName":"A","score":1}]})"),
        anchor("AvB", R"({"rankings":[{"teamName":"a>b","score":1}]})"),
        std::string("<a data-bracket=AvB data-rankings='{}'>")}) {
    auto r = parse_bracket_page(page);
    ASSERT_FALSE(r) << page;
    EXPECT_EQ(r.error(), kNoBracketData);
  }
}

TEST(BracketReader, GroupsSeriesAndStages) {
  // A1 and A2 play in two series and total 10 + 1 = 11 each, which forces the tie rule to decide.
  // A2 has no "wins" at all, which counts as 0. The letters "b" and "BB" do not form groups, and
  // the second anchor uses single quotes to show that both kinds are read.
  const std::string series =
      anchor(
          "AvB",
          R"({"rankings":[{"teamName":"A1","score":10,"wins":2,"groupLetter":"A"},)"
          R"({"teamName":"A2","score":10,"groupLetter":"A"},{"teamName":"B1","score":10,"wins":0,"groupLetter":"b"},)"
          R"({"teamName":"B&amp;2","score":3,"groupLetter":"BB"}]})") +
      anchor("AvC", R"({"rankings":[{"teamName":"A1","score":1,"wins":1},{"teamName":"A2","score":1}]})", '\'') +
      anchor("Finals",
             R"({"rankings":[],"top10":[{"teamName":"F1","score":5}],"bottom10":[{"teamName":"F2","score":9}]})");
  struct Case {
    std::string script;
    std::vector<std::string> a, b;
    bool has_b;
  };
  // Each script is added to the same series page, so only the source of the group lists changes.
  // "Zed" is listed in the script but has no ranking row, and does not appear in the result.
  for (const auto& c :
       {// The fallback: only exact upper-case single letters.
        Case{"", {"A2", "A1"}, {}, false},
        Case{R"(<script>window.playoffsTeamsByGroup = {"A":["A1","A2","Zed"],"B":["B1","B&amp;2"]};</script>)",
             {"A2", "A1"},
             {},
             true},  // B's teams are seen once, under the threshold of 2
                     // "};" inside a name cuts the text short: the fallback is used.
        Case{R"(<script>window.playoffsTeamsByGroup = {"A":["x};"],"B":["B1"]};</script>)", {"A2", "A1"}, {}, false},
        Case{R"(<script>window.playoffsTeamsByGroup = {};</script>)", {"A2", "A1"}, {}, false}}) {
    auto r = parse_bracket_page(series + c.script);
    ASSERT_TRUE(r) << r.error();
    // Equal score 11: fewer wins first (A2 has 0, A1 has 3).
    EXPECT_EQ(names((*r)["groups"]["A"]), c.a) << c.script;
    // A group named by the script is present even when none of its teams qualify; it is then an
    // empty array, not a missing member.
    EXPECT_EQ((*r)["groups"].contains("B"), c.has_b) << c.script;
    // The lookup is guarded because operator[] on a json object that is not const inserts a null
    // member for a missing key.
    if (c.has_b) {
      EXPECT_EQ(names((*r)["groups"]["B"]), c.b) << c.script;
    }
    // Series: equal score by name, wins ignored; "&amp;" stays literal.
    EXPECT_EQ(names((*r)["series"]["AvB"]), (std::vector<std::string>{"A1", "A2", "B1", "B&amp;2"}));
    EXPECT_FALSE((*r)["series"].contains("CvD"));
    // The finals merge "top10" and "bottom10" and sort again by score, so F2 with 9 from the
    // bottom list comes before F1 with 5. The stage with no anchor on the page is still present,
    // as an empty array.
    EXPECT_EQ(names((*r)["finals"]), (std::vector<std::string>{"F2", "F1"}));
    EXPECT_EQ((*r)["survivor"], ojson::array());
    EXPECT_TRUE(is_bracket_document(*r));
  }
}

TEST(BracketReader, ThresholdLeavesOutTeamsSeenOnce) {
  // All six series: a team in only one series of its group is left out.
  std::string page;
  for (const char* s : {"AvB", "CvD", "BvD", "AvC", "BvC", "AvD"})
    page += anchor(s, std::string(R"({"rankings":[{"teamName":"Full","score":1,"groupLetter":"A"}]})"));
  // "AvB" appears a second time, now with a team that has 50 points from this one series. Points
  // do not help: what counts is the number of series a team was seen in.
  page += anchor(
      "AvB",
      R"({"rankings":[{"teamName":"Full","score":1,"groupLetter":"A"},{"teamName":"Once","score":50,"groupLetter":"A"}]})");
  auto r = parse_bracket_page(page);
  ASSERT_TRUE(r);
  EXPECT_EQ(names((*r)["groups"]["A"]), (std::vector<std::string>{"Full"}));
  // Group A plays in AvB, AvC and AvD, one point each, which makes 3. The rows in CvD, BvD and BvC
  // are not added although they carry the letter A, and the repeated AvB is not counted twice.
  EXPECT_EQ((*r)["groups"]["A"][0]["score"], 3);
  // No series at all: every listed group is an empty array.
  r = parse_bracket_page(anchor("Survivor", R"({"rankings":[{"teamName":"S","score":1,"groupLetter":"C"}]})"));
  ASSERT_TRUE(r);
  // The letter C is known only from the Survivor anchor. With no series to add up, the group is
  // kept but the team is not placed in it.
  EXPECT_EQ((*r)["groups"], ojson::parse(R"({"C":[]})"));
}

// ---- score-matrix page reader ----

std::string matrix_page(int games, const std::vector<std::string>& rows, const std::string& tail = "") {
  // The header gets one marked cell per game, and the reader takes the number of games from those
  // cells. Banners go into the tail, after the table.
  std::string p = "<table class=\"score-matrix\"><thead><tr>";
  for (int i = 0; i < games; ++i) p += "<th class=\"score-matrix_cell-game\">G</th>";
  p += "</tr></thead><tbody>";
  for (const auto& r : rows) p += "<tr>" + r + "</tr>";
  return p + "</tbody></table>" + tail;
}
// A row is rank, team and total, followed by two cells per game, placement first and then kills.
// The class on the first cell marks the row as a team row.
std::string row(const std::string& team, const std::string& total, const std::vector<std::string>& cells) {
  std::string r = "<td class=\"score-matrix_cell-rank\">1</td><td>" + team + "</td><td>" + total + "</td>";
  for (const auto& c : cells) r += "<td class=\"c\">" + c + "</td>";
  return r;
}

TEST(MatrixReader, ErrorsNameWhatThePageLacks) {
  struct Case {
    std::string page, error;
  };
  // The errors follow the order of reading: no marker, then no games, then no usable rows. The
  // last three pages announce one game, which needs two cells. One row has a single cell, one
  // wraps its name in two nested tags, and one has a blank name; each is dropped, leaving no team.
  for (const auto& c : {Case{"<html>blocked</html>", kNoMatrixMarker},
                        Case{"<div class=\"score-matrix\"><tbody><tr></tr></tbody>", kNoGamesYet},
                        Case{"score-matrix score-matrix_cell-game", kNoGamesYet},  // no <tbody>
                        Case{matrix_page(1, {row("<span>A</span>", "1", {"1"})}), kNoTeamRows},
                        Case{matrix_page(1, {row("<span><a>A</a></span>", "1", {"1", "2"})}), kNoTeamRows},
                        Case{matrix_page(1, {row("  ", "1", {"1", "2"})}), kNoTeamRows}}) {
    auto r = parse_matrix_page(c.page);
    ASSERT_FALSE(r) << c.page;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(MatrixReader, CellsAndBanners) {
  // The banners vary in one detail each. Game 2 comes twice and the later one wins; game 6 has a
  // ban but an empty map name; numbers 0 and 7 fall outside the six games; and "# 4" with a space
  // is not read as a number.
  const std::string banners =
      "<div class=\"replay-banner_container\"><h3 class=\"replay-banner_title\">Game #3 - Storm Point</h3>"
      "<p>Ban: Wattson </p></div>"
      "<div class=\"replay-banner_container\"><h3>Game #2 - <b>Olympus</b></h3><p>Ban: Caustic</p></div>"
      "<div class=\"replay-banner_container\"><h3>Game #2 - Broken Moon</h3><p>Ban: Horizon</p></div>"
      "<div class=\"replay-banner_container\"><h3>Game #1</h3><p>Ban:<i>x</i></p></div>"
      "<div class=\"replay-banner_container\"><h3>Game # 4 - E-District</h3><p>Ban: A</p></div>"
      "<div class=\"replay-banner_container\"><h3>Game #7 - Far</h3><p>Ban: B</p></div>"
      "<div class=\"replay-banner_container\"><h3>Game #0 - Zero</h3><p>Ban: C</p></div>"
      "<div class=\"replay-banner_container\"><h3>Game #6 - </h3><p>Ban: D</p></div>"
      "<div class=\"replay-banner_container\">no game number here Ban: E</div>";
  // Six games need twelve cells. The first row has exactly twelve, the second one too many and is
  // kept, the third one too few and is dropped, as is the row without the rank class.
  auto r = parse_matrix_page(matrix_page(
      6,
      {row("<span class=\"n\"> Alpha </span>", "29", {"1", "5", "2", "3", "+3", "7", "25", "-", "-", "300", "", "0"}),
       row("<a>Alpha &amp; Co</a>", "x", {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}),
       row("<span>Short</span>", "1", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}),
       "<td>no rank class</td>"},
      banners));
  ASSERT_TRUE(r) << r.error();
  const auto& d = *r;
  EXPECT_EQ(d["series"], 6);
  ASSERT_EQ(d["teams"].size(), 2u);
  EXPECT_EQ(d["teams"][0]["name"], "Alpha");
  EXPECT_EQ(d["teams"][0]["total"], 29);
  // Placement 25 reads as 20, and so do "-" and an empty cell. Kills of "-" or 300 read as 0,
  // while "+3" is taken as 3.
  EXPECT_EQ(
      d["teams"][0]["games"],
      ojson::parse(R"([{"p":1,"k":5},{"p":2,"k":3},{"p":3,"k":7},{"p":20,"k":0},{"p":20,"k":0},{"p":20,"k":0}])"));
  EXPECT_EQ(d["teams"][1]["name"], "Alpha &amp; Co");
  EXPECT_EQ(d["teams"][1]["total"], 0);
  // A placement of 0 stays 0; the fallback to 20 does not apply to it.
  EXPECT_EQ(d["teams"][1]["games"][0], ojson::parse(R"({"p":0,"k":1})"));
  EXPECT_EQ(d["bans_by_game"], ojson::parse(R"([null,"Horizon","Wattson",null,null,"D"])"));
  EXPECT_EQ(d["maps_by_game"], ojson::parse(R"([null,"Broken Moon","Storm Point",null,null,null])"));
  // ordered_json keeps members in insertion order, so the order of the keys is part of what is
  // checked.
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"series", "teams", "bans_by_game", "maps_by_game"}));
  EXPECT_EQ(d.dump().find(' '), d.dump().find("Alpha &amp; Co") + 5);  // compact: only the names' spaces
}

TEST(MatrixReader, StripTagsAndUrl) {
  // The stray ">" after "d" disappears, and an opening "<" that is never closed drops the rest of
  // the text. Entities are left as they are.
  EXPECT_EQ(strip_tags("a<b>c</b>d>e<f"), "acde");
  EXPECT_EQ(strip_tags("x &amp; y"), "x &amp; y");
  EXPECT_EQ(matrix_page_url("Y5-Split1", "Pro-League", "NA", "Group Stage", "AvB"),
            site_origin() + "/algs/Y5-Split1/Pro-League/NA/Group%20Stage/AvB");
}

TEST(MatrixReader, StoredDocumentsReadBackByTheirRules) {
  struct Case {
    std::string text;
    bool ok;
  };
  // A stored document may be an object or an array by position. Kills must fit in 8 bits, so 256
  // is refused, and bans must be text or null. An unknown member is ignored in an object, but a
  // fifth element in an array is an error.
  for (const auto& c :
       {Case{R"({"series":1,"teams":[{"name":"A","total":1,"games":[{"p":1,"k":2}]}]})", true},
        Case{R"([1,[["A",1,[[1,2]]]],["x"],[null]])", true}, Case{R"({"series":1,"teams":[],"other":5})", true},
        Case{R"({"teams":[]})", false},
        Case{R"({"series":1,"teams":[{"name":"A","total":1,"games":[{"p":1}]}]})", false},
        Case{R"({"series":1,"teams":[{"name":"A","total":1,"games":[{"p":1,"k":256}]}]})", false},
        Case{R"({"series":1,"teams":[],"bans_by_game":[1]})", false}, Case{R"([1,[],[],[],5])", false}}) {
    auto doc = read_matrix_document(ojson::parse(c.text));
    EXPECT_EQ(doc.has_value(), c.ok) << c.text;
    // The first and third texts have neither bans nor maps, yet both members must come back as
    // arrays, so later code can index them without testing for presence.
    if (doc) {
      EXPECT_TRUE((*doc)["bans_by_game"].is_array());
      EXPECT_TRUE((*doc)["maps_by_game"].is_array());
    }
  }
}

}  // namespace
}  // namespace varo::algs_matrix

namespace varo::algs_matrix {
namespace {
// A page that is not UTF-8 still gives a document that serialises (found by fuzzing).
TEST(MatrixReader, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  // Each bad byte stands in a different place: a team name, a map name and a ban.
  auto r =
      parse_matrix_page(matrix_page(1, {row("<span>A\xff</span>", "1", {"1", "2"})},
                                    "<div class=\"replay-banner_container\"><h3>Game #1 - \xc3</h3>Ban: \xfe</div>"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["teams"][0]["name"], "A\xef\xbf\xbd");
  EXPECT_EQ((*r)["maps_by_game"][0], "\xef\xbf\xbd");
  // dump() throws by default on a string that is not valid UTF-8, so one unreplaced byte would
  // make the whole document impossible to store.
  EXPECT_NO_THROW((void)r->dump());
}
}  // namespace
}  // namespace varo::algs_matrix
