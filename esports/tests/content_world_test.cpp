// The esports content commands against the fake world: the maker's feed server and the statistics
// site are mapped to its https port inside a network namespace of this test program's own. The
// fixtures are copied to a scratch folder so a test can swap a manifest or a rule between calls.
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/async.hpp"
#include "core/digest.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/test_seams.hpp"
#include "esports/content.hpp"
#include "esports/extras.hpp"
#include "esports/scoreboard.hpp"
#include "net/proxy.hpp"
#include "tools/fakeworld/fixture.hpp"

namespace varo::algs {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Set during static initialization, before main runs a test. Both the suite setup and SetUp read
// it, so without a namespace no world is built and each test is skipped.
const bool g_isolated = fakeworld::enter_private_network();
[[maybe_unused]] const bool g_quick_exit = fakeworld::quick_exit_after_tests();

const std::string kMaker = "varotoolkit.com";
const std::string kStats = "stats.varolegends.gg";
// The leading slash matches the path the world logs. Filesystem uses strip it with substr(1),
// because joining an absolute path with operator/ would throw away the folder on the left.
const std::string kManifestPath = "/content/algs-calendar/manifest.json";

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// The temporary stream is closed at the end of the statement, so the whole text is on disk before
// the next request can read it.
void write_all(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Returns what follows the first question mark, without the mark itself, or an empty string when
// the target has no query.
std::string query_of(const ojson& request) {
  std::string target = request["target"];
  auto q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

// Fixture shared by all the tests: one scratch folder and one world serve the whole suite, and
// SetUp puts the served files, overrides, clocks and caches back to a known state before each
// test.
class ContentWorld : public ::testing::Test {
 protected:
  // The order matters: the world serves the copied folder, the host map needs the world's port,
  // and both environment variables are in place before the runtime starts. On an early return the
  // pointers stay null, which is fine because SetUp then skips.
  static void SetUpTestSuite() {
    if (!g_isolated) return;
    fixtures_ = new fakeworld::ScratchDir();
    fs::copy(ESPORTS_FIXTURES_DIR, fixtures_->path, fs::copy_options::recursive);
    world_ = new fakeworld::World(fixtures_->path, {kMaker, kStats});
    ::setenv("VARO_TEST_HOST_MAP",
             fmt::format("{0}=127.0.0.1:{1},{2}=127.0.0.1:{1}", kMaker, world_->https_port(), kStats).c_str(), 1);
    ::setenv("VARO_TEST_CA_FILE", world_->ca_file().c_str(), 1);
    runtime::start();
  }
  void SetUp() override {
    if (!g_isolated) GTEST_SKIP() << "needs a network namespace of its own (root)";
    // Drops the request log and the overrides made through /_fw/set, which several tests leave in
    // force when they end.
    world_->control("/_fw/clear");
    // The champions test moves the clocks by more than a day and does not move them back.
    test_seams::set_clock_offsets({}, {});
    use_manifest("manifest-rev7.json");
    // The error_code overloads do not throw, and a file that is already absent is the usual case
    // here.
    std::error_code ec;
    fs::remove(*paths::app_roaming_dir() / kContentCacheFile, ec);
    fs::remove(*paths::app_roaming_dir() / kChampionsCacheFile, ec);
    // This is the redirect rule that the fallback test writes. Left in place it would answer for
    // the manifest in later tests.
    fs::remove(maker_dir() / "content/algs-calendar/manifest.json.fw.json", ec);
    restore_rules();
  }

  static fs::path maker_dir() { return fixtures_->path / kMaker; }
  static fs::path scoreboards() { return fixtures_->path / kStats / "algs/public-api"; }
  static void use_manifest(const std::string& name) {
    fs::copy_file(maker_dir() / "content/algs-calendar" / name, maker_dir() / kManifestPath.substr(1),
                  fs::copy_options::overwrite_existing);
  }
  static void set_manifest(const ojson& m) { write_all(maker_dir() / kManifestPath.substr(1), m.dump()); }
  // Reads the numbered fixture and not the served manifest, so a caller gets unmodified fields
  // even after set_manifest has overwritten the served one.
  static ojson manifest(int rev) {
    return ojson::parse(read_all(maker_dir() / fmt::format("content/algs-calendar/manifest-rev{}.json", rev)));
  }
  static void restore_rules() {
    // The backup is taken just once, on the first SetUp, before a test has edited the rules.
    // Copying again later would save an edited file as the original.
    if (!fs::exists(scoreboards() / "twitch.php.fw.json.orig"))
      fs::copy_file(scoreboards() / "twitch.php.fw.json", scoreboards() / "twitch.php.fw.json.orig");
    fs::copy_file(scoreboards() / "twitch.php.fw.json.orig", scoreboards() / "twitch.php.fw.json",
                  fs::copy_options::overwrite_existing);
  }

  static ojson log() { return world_->control("/_fw/requests"); }
  static std::vector<std::string> paths_requested() {
    std::vector<std::string> out;
    for (const auto& r : log()) out.push_back(r["path"]);
    return out;
  }
  // Blocks until the pass is over, so a test can look at the cache file and the request log
  // straight afterwards.
  static Result<ojson> sync() { return runtime::block_on(sync_content_pack()); }
  static std::string cache_text() { return read_all(*paths::app_roaming_dir() / kContentCacheFile); }

  static inline fakeworld::ScratchDir* fixtures_ = nullptr;
  static inline fakeworld::World* world_ = nullptr;
};

// Object keys in the order they stand in `text`, at every depth, each list sorted by byte.
bool text_keys_sorted(const std::string& text) {
  // ordered_json keeps members in text order. Plain nlohmann::json would sort them while parsing,
  // and the check would pass for unsorted text too.
  bool ok = true;
  ojson doc = ojson::parse(text);
  std::function<void(const ojson&)> walk = [&](const ojson& v) {
    if (v.is_object()) {
      std::string prev;
      bool first = true;
      for (const auto& [k, child] : v.items()) {
        // Strictly ascending order is required, so a repeated key fails as well. std::string
        // compares bytes as unsigned values, which gives byte order for non-ASCII keys.
        if (!first && !(prev < k)) ok = false;
        prev = k;
        first = false;
        walk(child);
      }
    } else if (v.is_array()) {
      for (const auto& child : v) walk(child);
    }
  };
  // Only the payload is walked: the outer object is written as revision, publishedAt, payload,
  // which is not sorted.
  walk(doc["payload"]);
  return ok;
}

// Three passes over one cache: an empty one is filled, the same revision costs only a manifest
// request, and an older manifest changes nothing.
TEST_F(ContentWorld, SyncUpdatesThenStaysCurrentAndTheCacheServesThePack) {
  auto r = sync();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["status"], "updated");
  EXPECT_EQ((*r)["revision"], 7);
  EXPECT_TRUE((*r)["error"].is_null());
  EXPECT_EQ((*r)["payload"]["events"][0]["zh"], "2026 第一赛段职业联赛（修订版）");
  // A top-level key the pack format does not know is dropped from the result.
  EXPECT_FALSE((*r)["payload"].contains("unknownTop"));
  EXPECT_EQ(paths_requested(), (std::vector<std::string>{kManifestPath, "/content/algs-calendar/7.json"}));
  for (const auto& req : log()) EXPECT_TRUE(req["tls"].get<bool>());

  const std::string stored = cache_text();
  EXPECT_TRUE(stored.starts_with("{\"revision\":7,\"publishedAt\":\"2026-03-02T00:00:00Z\",\"payload\":{\"events\":"))
      << stored.substr(0, 80);
  // The cache is compact JSON: no line breaks, and no space after the colon of a key.
  EXPECT_EQ(stored.find('\n'), std::string::npos);
  EXPECT_EQ(stored.find("\": "), std::string::npos);
  EXPECT_TRUE(text_keys_sorted(stored));
  EXPECT_NE(stored.find("{\"accent\":\"#d33\",\"badge\":\"LIVE\"}"), std::string::npos);
  // ordered_json compares objects member by member in order, so this also requires the returned
  // payload to have the same key order as the stored one.
  EXPECT_EQ(ojson::parse(stored)["payload"], (*r)["payload"]);

  world_->control("/_fw/clear");
  auto again = sync();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["status"], "current");
  EXPECT_EQ((*again)["payload"], (*r)["payload"]);
  // The pack is not downloaded again; the payload compared above came from the cache.
  EXPECT_EQ(paths_requested(), std::vector<std::string>{kManifestPath});

  // Revision 6 behind a cache at 7: the newer pack stays.
  use_manifest("manifest-rev6.json");
  auto older = sync();
  ASSERT_TRUE(older);
  EXPECT_EQ((*older)["status"], "current");
  EXPECT_EQ((*older)["revision"], 7);
  EXPECT_EQ(cache_text(), stored);
}

// The cache is seeded with revision 6 while the cases offer 7 or higher, so a pack accepted by
// mistake would show up as changed cache bytes.
TEST_F(ContentWorld, RefusedPacksNeverReplaceTheCache) {
  use_manifest("manifest-rev6.json");
  ASSERT_TRUE(sync());
  const std::string stored = cache_text();

  // One edit to a good manifest and the exact error it must give; `what` labels the case in
  // failure output.
  struct Case {
    const char* what;
    std::function<void(ojson&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"digest one byte off",
       [](ojson& m) {
         // Hashing the real pack plus one space gives a well-formed digest that does not match, so
         // the refusal comes from the comparison and not from the format check.
         m["payloadSha256"] = digest::sha256_hex(read_all(maker_dir() / "content/algs-calendar/7.json") + " ");
       },
       "内容包 SHA-256 与清单不一致"},
      {"digest upper case",
       [](ojson& m) {
         std::string s = m["payloadSha256"];
         // toupper is undefined for negative char values, hence the cast. The value still names
         // the right digest, yet upper case is refused as an invalid manifest.
         for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         m["payloadSha256"] = s;
       },
       "内容清单 revision 或摘要无效"},
      {"newer app needed", [](ojson& m) { m["minAppVersion"] = "0.3.44"; }, "内容包需要更新应用"},
      {"not a version", [](ojson& m) { m["minAppVersion"] = "1.0"; }, "清单要求的应用版本无效"},
      {"foreign host", [](ojson& m) { m["payloadUrl"] = "https://cdn.example.net/content/algs-calendar/7.json"; },
       "内容下载地址不在白名单"},
      {"port", [](ojson& m) { m["payloadUrl"] = "https://varotoolkit.com:8443/content/algs-calendar/7.json"; },
       "内容下载地址不在白名单"},
      {"dot segments",
       [](ojson& m) {
         // This resolves to /content/algs-calendar/8.json while the manifest says revision 7. The
         // relative case below resolves to exactly 7.json and is refused all the same, so dot
         // segments do not pass even when they lead to the right file.
         m["payloadUrl"] = "https://varotoolkit.com/content/algs-calendar/../algs-calendar/x/../7.json/../8.json";
       },
       "内容包路径与 revision 不匹配"},
      {"relative dot segments", [](ojson& m) { m["payloadUrl"] = "/content/algs-calendar/../algs-calendar/7.json"; },
       "内容包路径与 revision 不匹配"},
      {"other revision's path", [](ojson& m) { m["revision"] = 8; }, "内容包路径与 revision 不匹配"},
      {"protocol", [](ojson& m) { m["resource"] = "algs-content"; }, "内容清单协议不匹配"},
      {"schema of the payload",
       [](ojson& m) {
         const std::string doc =
             R"({"schemaVersion":3,"generatedAt":"2026-03-01T08:00:00Z","timeline":[],"events":[]})";
         write_all(maker_dir() / "content/algs-calendar/9.json", doc);
         // Revision, path and digest are changed together so that they agree with the new
         // document. Otherwise an earlier check would fail and the schema check would not be
         // reached.
         m["revision"] = 9;
         m["payloadUrl"] = "/content/algs-calendar/9.json";
         m["payloadSha256"] = digest::sha256_hex(doc);
       },
       "不支持的 ALGS 赛历 schemaVersion：3，预期 2"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so edits do not add up from one case to the next.
    ojson m = manifest(7);
    c.change(m);
    set_manifest(m);
    auto r = sync();
    ASSERT_FALSE(r) << c.what << ": " << r->dump();
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_EQ(cache_text(), stored) << c.what;
  }
  write_all(maker_dir() / kManifestPath.substr(1), "<html>maintenance</html>");
  auto html = sync();
  ASSERT_FALSE(html);
  // Only the prefix is compared, because the parser's own message follows it.
  EXPECT_TRUE(html.error().starts_with("内容清单格式无效：")) << html.error();

  // A manifest over its cap is refused by its stated length; the cached pack is what remains.
  write_all(maker_dir() / kManifestPath.substr(1), std::string(16'385, ' '));
  auto big = sync();
  // Unlike the cases above, a download that fails is not an error of the call: the result succeeds
  // with status "unavailable", the reason in `error`, and the cached revision 6.
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ((*big)["status"], "unavailable");
  EXPECT_EQ((*big)["error"], "内容包超过大小上限");
  EXPECT_EQ((*big)["revision"], 6);
  EXPECT_EQ(cache_text(), stored);
}

TEST_F(ContentWorld, UnreachableManifestFallsBackToTheCachedPack) {
  // This pass runs before the 503 override is set and fills the cache that the next one falls back
  // to.
  auto none = sync();
  world_->control("/_fw/set?path=" + kManifestPath + "&fw_status=503");
  ASSERT_TRUE(none);
  ASSERT_TRUE(fs::exists(*paths::app_roaming_dir() / kContentCacheFile));
  auto r = sync();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["status"], "unavailable");
  EXPECT_EQ((*r)["revision"], 7);
  EXPECT_EQ((*r)["payload"], (*none)["payload"]);
  EXPECT_EQ((*r)["error"], "内容下载被拒绝（HTTP 503 Service Unavailable）");

  // No cache: revision 0 and no payload.
  fs::remove(*paths::app_roaming_dir() / kContentCacheFile);
  auto bare = sync();
  ASSERT_TRUE(bare);
  // Comparing the dumped text also fixes the member order and shows that payload is present as
  // null.
  EXPECT_EQ(
      bare->dump(),
      R"({"status":"unavailable","revision":0,"payload":null,"error":"内容下载被拒绝（HTTP 503 Service Unavailable）"})");

  // A redirect to plain http is not followed.
  world_->control("/_fw/clear");
  write_all(
      maker_dir() / "content/algs-calendar/manifest.json.fw.json",
      R"({"rules":[{"status":302,"set_headers":{"Location":"http://varotoolkit.com/content/algs-calendar/manifest.json"}}]})");
  auto redirected = sync();
  ASSERT_TRUE(redirected) << redirected.error();
  EXPECT_EQ((*redirected)["status"], "unavailable");
  EXPECT_NE((*redirected)["error"].get<std::string>().find("http"), std::string::npos) << (*redirected)["error"];
  // One request in the log means the redirect target was never asked for.
  EXPECT_EQ(log().size(), 1u);
  for (const auto& req : log()) EXPECT_TRUE(req["tls"].get<bool>());
}

// Where the environment names a proxy and no custom one is set, the pack goes through it: a proxy
// that answers carries the sync, one that does not leaves the pack unavailable (never a quiet
// direct request past it).
TEST_F(ContentWorld, ThePackTakesTheEnvironmentsProxy) {
  fakeworld::Tinyproxy proxy(7893, world_->http_port());
  ASSERT_TRUE(proxy.started());
  for (const auto& [address, carried] :
       {std::pair{std::string("http://127.0.0.1:7893"), true},
        std::pair{fmt::format("http://127.0.0.1:{}", fakeworld::dead_port()), false}}) {
    ::setenv("https_proxy", address.c_str(), 1);
    // Proxy state is reset after each change of the variable, so this sync sees the new address
    // and later tests do not inherit it.
    net::testing::reset_proxy_state();
    world_->control("/_fw/clear");
    auto r = sync();
    ::unsetenv("https_proxy");
    net::testing::reset_proxy_state();
    ASSERT_TRUE(r) << address << ": " << r.error();
    EXPECT_EQ((*r)["status"], carried ? "updated" : "unavailable") << address << ": " << r->dump();
    // Two requests are the manifest and the pack arriving through the proxy. Zero shows that
    // nothing reached the world by going round the dead port.
    EXPECT_EQ(log().size(), carried ? 2u : 0u) << address;
    std::error_code ec;
    fs::remove(*paths::app_roaming_dir() / kContentCacheFile, ec);
  }
}

TEST_F(ContentWorld, CalendarFeedTakesTheFirstValidSource) {
  auto r = runtime::block_on(load_calendar_feed());
  ASSERT_TRUE(r) << r.error();
  // The first source is a schema 1 document: refused, the second one taken.
  EXPECT_EQ(paths_requested(), (std::vector<std::string>{"/windows/algs-calendar.json", "/live/algs-calendar.json"}));
  ojson doc = ojson::parse(*r);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  // The feed keeps the document's own key order, whereas the content pack's cache is sorted.
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "generatedAt", "timeline", "events"}));
  EXPECT_EQ(
      doc["timeline"][0].dump(),
      R"({"date":"2026-02","datePrecision":"month","zh":"第一赛段常规赛","en":"Split 1 Pro League","done":true})");

  world_->control("/_fw/clear");
  world_->control("/_fw/set?path=/live/algs-calendar.json&fw_status=500");
  auto both = runtime::block_on(load_calendar_feed());
  ASSERT_FALSE(both);
  // With both sources failing, the error is the second one's HTTP 500 and not the first one's
  // schema refusal.
  EXPECT_TRUE(both.error().starts_with("数据源请求失败（HTTP 500")) << both.error();
}

TEST_F(ContentWorld, ScoreboardAndDrafts) {
  auto board = runtime::block_on(
      fetch_scoreboard(std::string("NA"), std::string("Pro League"), std::string("Day2"), std::string("Y6-Split1")));
  ASSERT_TRUE(board) << board.error();
  EXPECT_EQ(board->teams.size(), 4u);
  EXPECT_EQ(board->game_number, 3u);
  auto req = log();
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0]["path"], "/algs/public-api/twitch.php");
  // The display name "Pro League" is sent as "Pro-League", and the three unused parameters go out
  // empty.
  EXPECT_EQ(query_of(req[0]),
            "fullScores=&gameNumber=&legendsBan=&region=NA&league=Pro-League&day=Day2&split=Y6-Split1")
      << req[0].dump();

  world_->control("/_fw/clear");
  // The hyphenated form is valid only in the query; as an argument it is refused before a request
  // is made.
  auto bad = runtime::block_on(fetch_scoreboard(std::nullopt, std::string("Pro-League"), std::nullopt, std::nullopt));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "无效的赛事参数：Pro-League");
  EXPECT_EQ(log().size(), 0u);

  auto draft = runtime::block_on(load_poi_draft());
  ASSERT_TRUE(draft) << draft.error();
  EXPECT_EQ((*draft)["regions"].begin().key(), "EMEA");
  // Indexing a const json value requires the key to exist, so the checks below expect explicit
  // nulls and not missing members.
  const auto& drops = (*draft)["regions"]["NA"]["matchups"][0]["maps"][0]["drops"];
  EXPECT_TRUE(drops[2]["teamSeed"].is_null());
  EXPECT_TRUE(drops[2]["team"].is_null());
}

TEST_F(ContentWorld, ChampionsAreCachedForADayAndOnlyWhenComplete) {
  auto first = runtime::block_on(load_champions(false));
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->size(), 5u);
  EXPECT_EQ((*first)[0]["champion"], "Alpha");
  EXPECT_EQ((*first)[1]["champion"], "Bravo");
  EXPECT_EQ((*first)[0]["top"].size(), 10u);
  EXPECT_EQ(log().size(), 5u);
  std::vector<std::string> splits;
  for (const auto& r : log()) splits.push_back(query_of(r));
  EXPECT_TRUE(splits[4].ends_with("split=Y4-Split1")) << splits[4];
  EXPECT_NE(splits[0].find("league=ALGS-Playoffs&day=Finals&split=Y6-Split1"), std::string::npos) << splits[0];

  world_->control("/_fw/clear");
  // Exactly 24 hours is still fresh. The further second adds to it, and at 24h 1s all five events
  // are requested again.
  test_seams::advance_clocks(24h);
  auto cached = runtime::block_on(load_champions(false));
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, *first);
  EXPECT_EQ(log().size(), 0u);
  test_seams::advance_clocks(1s);
  ASSERT_TRUE(runtime::block_on(load_champions(false)));
  EXPECT_EQ(log().size(), 5u);

  // Two events failing: three records in table order, nothing cached, the next call asks again.
  fs::remove(*paths::app_roaming_dir() / kChampionsCacheFile);
  ojson rules = ojson::parse(read_all(scoreboards() / "twitch.php.fw.json"));
  for (int i : {0, 1}) {
    rules["rules"][i].erase("file");
    rules["rules"][i]["status"] = 503;
  }
  write_all(scoreboards() / "twitch.php.fw.json", rules.dump());
  world_->control("/_fw/clear");
  auto partial = runtime::block_on(load_champions(false));
  ASSERT_TRUE(partial) << partial.error();
  ASSERT_EQ(partial->size(), 3u);
  EXPECT_EQ((*partial)[0]["split"], "Y4-Split2");
  EXPECT_EQ((*partial)[2]["split"], "Y4-Split1");
  EXPECT_FALSE(fs::exists(*paths::app_roaming_dir() / kChampionsCacheFile));
  ASSERT_TRUE(runtime::block_on(load_champions(false)));
  // Two calls of five requests each: the log was not cleared between them, and an incomplete
  // result was not cached.
  EXPECT_EQ(log().size(), 10u);

  // Every request failing, even with force and a fresh cache: the failure text.
  restore_rules();
  ASSERT_TRUE(runtime::block_on(load_champions(true)));
  ASSERT_TRUE(fs::exists(*paths::app_roaming_dir() / kChampionsCacheFile));
  world_->control("/_fw/set?path=/algs/public-api/twitch.php&fw_status=500");
  // Force skips the cache written a moment ago, and the total failure is reported without falling
  // back to those records.
  auto forced = runtime::block_on(load_champions(true));
  ASSERT_FALSE(forced);
  EXPECT_EQ(forced.error(), "历史冠军数据获取失败，请稍后重试");
}

TEST_F(ContentWorld, TwoSyncsAtOnceRunOneAfterTheOther) {
  // A slow manifest: were the two passes not serialised, both requests would be in flight at once.
  world_->control("/_fw/set?path=" + kManifestPath + "&fw_delay_ms=300");
  // Filled with a failure beforehand, so a task that never ran is noticed. The size is fixed
  // before spawning, which keeps the element pointers valid.
  std::vector<Result<ojson>> results(2, fail(std::string("not run")));
  std::vector<async::TaskHandle> tasks;
  // The slot is passed as a parameter because a coroutine copies its parameters into its frame. A
  // capture would live in the temporary lambda, which is gone after this statement.
  for (int i = 0; i < 2; ++i)
    tasks.push_back(async::TaskHandle::spawn([](Result<ojson>* out) -> runtime::Task<void> {
      *out = co_await sync_content_pack();
    }(&results[static_cast<std::size_t>(i)])));
  for (auto& t : tasks) ASSERT_TRUE(runtime::block_on(t.join_for(60s)));
  ASSERT_TRUE(results[0]) << results[0].error();
  ASSERT_TRUE(results[1]) << results[1].error();
  // Either task may go first, so the statuses are compared without regard to order.
  std::multiset<std::string> statuses = {(*results[0])["status"], (*results[1])["status"]};
  EXPECT_EQ(statuses, (std::multiset<std::string>{"current", "updated"}));
  EXPECT_EQ(world_->control("/_fw/stats")["peak_in_flight"][kManifestPath], 1);
  // The second manifest request comes after the first pass has fetched its pack, so the second
  // pass finds revision 7 cached and needs no download.
  EXPECT_EQ(paths_requested(),
            (std::vector<std::string>{kManifestPath, "/content/algs-calendar/7.json", kManifestPath}));
}

}  // namespace
}  // namespace varo::algs
