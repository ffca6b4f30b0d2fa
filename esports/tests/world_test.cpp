// The tournament-statistics commands against the fake world: the statistics site is mapped to its
// https port inside a network namespace of this test program's own.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/events.hpp"
#include "core/io.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/test_seams.hpp"
#include "esports/cache.hpp"
#include "esports/load.hpp"
#include "tools/fakeworld/fixture.hpp"

namespace varo::algs_matrix {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// This runs while globals are being initialised, before main and therefore before runtime::start.
// The result is kept because the fixture skips its tests when no private network could be set up.
const bool g_isolated = fakeworld::enter_private_network();
// Called for its effect; the variable only gives the call a place to run before main.
[[maybe_unused]] const bool g_quick_exit = fakeworld::quick_exit_after_tests();

const std::string kHost = "stats.varolegends.gg";
const std::string kOverview = "/algs/Y5-Split2/ALGS-Playoffs/Global/Overview";
const std::string kDay = "/algs/Y5-Split1/Pro-League/NA/Day1/AvB";

// A file that cannot be opened gives an empty string, so a missing record shows up as a failed
// comparison in the test.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The argument fills the day id, such as "AvB", while "Day1" is fixed as the stage. The league is
// given by its display name; cache keys and page addresses hold the slug "Pro-League".
MatrixQuery day(std::string d, bool immutable = false) {
  return {"Pro League", "NA", "Y5-Split1", "Day1", std::move(d), immutable};
}

// One fake site and one runtime serve the whole suite, and every test gets a new event sink, an
// empty request log, unmoved clocks and no cache folder. Without the private network the world is
// never created, so world_ stays null.
class EsportsWorld : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!g_isolated) return;
    // The world opens first because it sets the environment variables that point the host at a
    // local port and name the CA file; they are in place before the runtime starts.
    open_world();
    runtime::start();
  }
  static void open_world() {
    world_ = new fakeworld::World(ESPORTS_FIXTURES_DIR, {kHost});
    ::setenv("VARO_TEST_HOST_MAP", fmt::format("{}=127.0.0.1:{}", kHost, world_->https_port()).c_str(), 1);
    ::setenv("VARO_TEST_CA_FILE", world_->ca_file().c_str(), 1);
  }
  void SetUp() override {
    // GTEST_SKIP returns from SetUp at once, so the lines below never use the null world_.
    if (!g_isolated) GTEST_SKIP() << "needs a network namespace of its own (root)";
    // The fixture keeps its own pointer to the sink so that a test can read the events that the
    // code under test has sent.
    sink_ = std::make_shared<events::RecordingSink>();
    events::set_sink(sink_);
    world_->control("/_fw/clear");
    test_seams::set_clock_offsets({}, {});
    std::error_code ec;
    fs::remove_all(*paths::app_roaming_dir() / "algs-cache", ec);
  }
  void TearDown() override {
    events::set_sink(nullptr);
    // The tests after one that took the site down find it up again, in whatever order they run.
    if (world_stopped_) {
      // world_ is shared by the suite, so a stopped world has to be replaced here. open_world also
      // writes the host map again, since the new server may listen on another port.
      delete world_;
      open_world();
    }
  }
  void stop_world() {
    world_stopped_ = true;
    world_->stop();
  }

  // Counts the requests since the last "/_fw/clear", which is how the tests tell a cache hit (0)
  // from a fetch.
  static std::size_t requests() { return world_->control("/_fw/requests").size(); }
  static Result<ojson> bracket(bool force = false) {
    return runtime::block_on(load_bracket("ALGS Playoffs", "Y5-Split2", force));
  }

  static inline fakeworld::World* world_ = nullptr;
  std::shared_ptr<events::RecordingSink> sink_;
  bool world_stopped_ = false;
};

std::vector<std::string> names(const ojson& teams) {
  std::vector<std::string> out;
  for (const auto& t : teams) out.push_back(t["name"]);
  return out;
}

TEST_F(EsportsWorld, BracketIsReadStoredCompactAndServedForFiveMinutes) {
  auto b = bracket();
  ASSERT_TRUE(b) << b.error();
  // Equal score 45: fewer wins ranks first, as the site orders its groups.
  EXPECT_EQ(names((*b)["groups"]["A"]), (std::vector<std::string>{"Apex", "Alpha"}));
  EXPECT_EQ((*b)["groups"]["A"][0], (ojson{{"name", "Apex"}, {"score", 45}, {"wins", 0}}));
  EXPECT_EQ((*b)["groups"]["D"][0], (ojson{{"name", "Delta"}, {"score", 56}, {"wins", 3}}));
  EXPECT_EQ(names((*b)["series"]["AvB"]), (std::vector<std::string>{"Alpha", "Bravo", "Apex", "Blaze"}));
  EXPECT_EQ(names((*b)["series"]["CvD"]), (std::vector<std::string>{"Cobra", "Delta", "Dusk", "Comet"}));
  EXPECT_EQ(names((*b)["survivor"]), (std::vector<std::string>{"Comet", "Blaze", "Dusk"}));
  EXPECT_EQ((*b)["finals"].size(), 5u);
  EXPECT_EQ((*b)["series"].size(), 6u);

  auto file = *paths::app_roaming_dir() / "algs-cache" / "bracket_Y5-Split2_ALGS-Playoffs.json";
  auto stored = read_all(file);
  EXPECT_TRUE(stored.starts_with("{\"fetched_at\":")) << stored.substr(0, 40);
  // Spaces inside names are allowed; what must not occur is a space after a member's colon, the
  // sign of an indented dump.
  EXPECT_EQ(stored.find(' ') == std::string::npos || stored.find("\": ") == std::string::npos, true);
  auto record = ojson::parse(stored);
  std::vector<std::string> keys;
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  // "key" is stored next to the payload so that a lookup can refuse a record written for another
  // key with the same file name.
  EXPECT_EQ(keys, (std::vector<std::string>{"fetched_at", "permanent", "payload", "key"}));
  EXPECT_EQ(record["payload"], *b);
  EXPECT_FALSE(record["permanent"].get<bool>());

  auto log = world_->control("/_fw/requests");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["path"], kOverview);
  EXPECT_TRUE(log[0]["tls"].get<bool>());

  world_->control("/_fw/clear");
  // 299 seconds leaves one second of room for the real time that passes during the test, as the
  // entry is good for 300.
  test_seams::advance_clocks(299s);
  auto again = bracket();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *b);
  EXPECT_EQ(requests(), 0u);
  test_seams::advance_clocks(2s);  // 301 s
  ASSERT_TRUE(bracket());
  EXPECT_EQ(requests(), 1u);
  ASSERT_TRUE(bracket(true));  // force refetches a fresh entry
  EXPECT_EQ(requests(), 2u);
}

TEST_F(EsportsWorld, BlockPageAndBadParametersNeverLookLikeData) {
  // "Ghost" passes the parameter check, so the site is asked and its answer holds no bracket. The
  // failure must not leave a record behind that would later be served as data.
  auto blocked = runtime::block_on(load_bracket("ALGS Playoffs", "Ghost", false));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Overview 页未找到 data-rankings bracket 数据");
  EXPECT_FALSE(fs::exists(*paths::app_roaming_dir() / "algs-cache" / "bracket_Ghost_ALGS-Playoffs.json"));
  auto m = runtime::block_on(load_matrix(day("BvC"), false));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "矩阵页未找到 score-matrix 标记");
  // Two requests prove that both errors came from pages that were fetched, not from a refused
  // parameter.
  EXPECT_EQ(requests(), 2u);

  // A 9 MiB page is refused by its stated length, never read into a matrix.
  MatrixQuery huge = day("AvB");
  huge.stage = "Day2";
  auto big = runtime::block_on(load_matrix(huge, false));
  ASSERT_FALSE(big);
  // An error that mentions the marker would mean that the oversize body had reached the page
  // reader.
  EXPECT_EQ(big.error().find("score-matrix"), std::string::npos) << big.error();
  EXPECT_FALSE(fs::exists(*cache_path("matrix", "Y5-Split1|Pro-League|NA|Day2|AvB")));

  world_->control("/_fw/clear");
  // The split is checked before the league: with both wrong, as in the last case, the message is
  // about the split. None of these calls may reach the network.
  for (auto [league, split, want] : {std::tuple{"ALGS Playoffs", "y5-split2", "无效的赛季参数：y5-split2"},
                                     std::tuple{"Pro-League", "Y5-Split2", "无效的赛事参数：Pro-League"},
                                     std::tuple{"Nope", "", "无效的赛季参数："}}) {
    auto r = runtime::block_on(load_bracket(league, split, false));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), want);
  }
  EXPECT_EQ(requests(), 0u);
}

TEST_F(EsportsWorld, MatrixDayPageImmutableAndWithoutMatrix) {
  auto m = runtime::block_on(load_matrix(day("AvB", true), false));
  ASSERT_TRUE(m) << m.error();
  // The key is built from the slug, not from the display name in the query.
  EXPECT_EQ(m->first, "Y5-Split1|Pro-League|NA|Day1|AvB");
  const ojson& doc = m->second;
  EXPECT_EQ(doc["series"], 3);
  EXPECT_EQ(names(doc["teams"]), (std::vector<std::string>{"Alpha", "Bravo", "Cobra &amp; Co"}));
  EXPECT_EQ(doc["teams"][0]["total"], 37);
  EXPECT_EQ(doc["teams"][2]["games"], ojson::parse(R"([{"p":20,"k":0},{"p":20,"k":0},{"p":4,"k":2}])"));
  EXPECT_EQ(doc["bans_by_game"], ojson::parse(R"(["Wattson","Caustic",null])"));
  EXPECT_EQ(doc["maps_by_game"], ojson::parse(R"(["World's Edge","Storm Point","Olympus"])"));
  EXPECT_EQ(requests(), 1u);

  world_->control("/_fw/clear");
  // More than a year later the entry is far beyond five minutes, so only its permanence can
  // explain an answer without a request.
  test_seams::advance_clocks(std::chrono::hours(24 * 366));
  auto later = runtime::block_on(load_matrix(day("AvB", true), false));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->second, doc);
  EXPECT_EQ(requests(), 0u);
  // Not immutable: a year-old entry is stale.
  ASSERT_TRUE(runtime::block_on(load_matrix(day("AvB"), false)));
  EXPECT_EQ(requests(), 1u);

  // A cell that does not read as a number ("-") keeps an immutable query's record non-permanent.
  world_->control("/_fw/clear");
  auto gap = runtime::block_on(load_matrix(day("CvD", true), false));
  ASSERT_TRUE(gap) << gap.error();
  EXPECT_EQ(gap->second["teams"][2]["games"][1], ojson::parse(R"({"p":20,"k":0})"));
  EXPECT_FALSE(load_cache_entry("matrix", gap->first, CachePolicy::permanent_only(), nullptr));
  // The clock has not moved, and still the page is fetched again: an immutable query asks for
  // permanent records only, and the gap kept this one from becoming permanent.
  ASSERT_TRUE(runtime::block_on(load_matrix(day("CvD", true), false)));
  EXPECT_EQ(requests(), 2u);

  auto none = runtime::block_on(load_matrix(day("AvC"), false));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "矩阵页未找到 score-matrix 标记");
  EXPECT_FALSE(fs::exists(*cache_path("matrix", "Y5-Split1|Pro-League|NA|Day1|AvC")));
}

TEST_F(EsportsWorld, BatchReportsProgressPerQueryAndRefusesOversizeLists) {
  // The invalid query stands in the middle to show that it fails in its own slot while the ones
  // around it are still loaded.
  std::vector<MatrixQuery> queries = {day("AvB"), day("Day0"), day("AvB")};
  auto start = std::chrono::steady_clock::now();
  auto r = runtime::block_on(load_matrix_batch(queries, false));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_TRUE((*r)[0]["ok"].get<bool>());
  // The key of a refused query shows the league as it was given, "Pro League", because no slug was
  // applied.
  EXPECT_EQ((*r)[1], ojson::parse(R"({"key":"Y5-Split1|Pro League|NA|Day1|Day0","ok":false,)"
                                  R"("error":"无效的赛程参数：Day0","matrix":null})"));
  EXPECT_EQ((*r)[2]["matrix"], (*r)[0]["matrix"]);
  EXPECT_EQ(requests(), 1u);  // the third is the first one's fresh cache entry
  std::vector<ojson> progress;
  for (const auto& e : sink_->take())
    if (e.name == "algs-prefetch-progress") progress.push_back(e.payload);
  // Each pair is the number done and the total. The refused query counts as done, so the progress
  // still reaches 3 of 3.
  EXPECT_EQ(progress, (std::vector<ojson>{ojson::parse("[1,3]"), ojson::parse("[2,3]"), ojson::parse("[3,3]")}));
  // Three queries have two gaps between them, and the pause is kept even around the refused query
  // and the cached one.
  EXPECT_GE(took, 790ms);  // two pauses, whatever the cache answered

  world_->control("/_fw/clear");
  // One query above the limit refuses the whole list; the first 64 are not loaded.
  auto over = runtime::block_on(load_matrix_batch(std::vector<MatrixQuery>(65, day("AvB")), false));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "批量预取数量超限：65 > 64");
  auto empty = runtime::block_on(load_matrix_batch({}, false));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "批量预取列表为空");
  EXPECT_EQ(requests(), 0u);
  // The earlier take() emptied the sink, so an event found here could only come from the two
  // refused batches.
  EXPECT_TRUE(sink_->take().empty());
}

TEST_F(EsportsWorld, StaleEntryIsNeverClaimedWhenTheSiteIsGone) {
  ASSERT_TRUE(bracket());
  // One second past the limit makes the stored entry stale, so the next load has to ask the site.
  test_seams::advance_clocks(301s);
  stop_world();
  auto r = bracket();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  // The stale record stays on disk; the load reports the error and does not fall back to it.
  EXPECT_TRUE(fs::exists(*paths::app_roaming_dir() / "algs-cache" / "bracket_Y5-Split2_ALGS-Playoffs.json"));
}

}  // namespace
}  // namespace varo::algs_matrix
