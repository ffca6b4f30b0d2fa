// The feed, news and map-picture commands against the fake world, the way the web UI calls them:
// every outside host is mapped to the fake world's https port inside a network namespace of this
// program's own.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/applog.hpp"
#include "core/command_registry.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "core/test_seams.hpp"
#include "net/proxy.hpp"
#include "news/commands.hpp"
#include "news/map_cache.hpp"
#include "news/patch_zh.hpp"
#include "tools/fakeworld/fixture.hpp"

namespace varo::news {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Runs during static initialization, before any test starts. The fixture reads the flag twice: the
// suite set-up builds nothing when it is false, and SetUp then skips the test.
const bool g_isolated = fakeworld::enter_private_network();
// Called for its effect only, since nothing reads the value. Within one source file such constants
// are initialized from top to bottom, so this runs after the network step above.
[[maybe_unused]] const bool g_quick_exit = fakeworld::quick_exit_after_tests();

// One list feeds both the fake world and the host map built in SetUpTestSuite. A command that
// contacts a further host needs that host added here, or its name gets no mapping to the local
// server.
const std::vector<std::string> kHosts = {"feed.varotoolkit.com", "api.steampowered.com", "store.steampowered.com",
                                         "www.ea.com", "media.contentapi.ea.com"};
const std::string kMaps = "https://media.contentapi.ea.com/maps/";

// Log lines go through a queue, so the file queue is flushed (waiting up to 2000 ms) before the
// tail is read. Without the flush a search could miss a line that was just logged. The tail may
// also hold lines from earlier tests, so a searched text should be particular to its case.
std::string log_text() {
  applog::flush_writer(applog::Queue::File, std::chrono::milliseconds(2000));
  return applog::read_log_tail(1 << 22);
}

// Opened in binary mode so that pictures compare byte for byte. A file that cannot be opened gives
// an empty string, not an error.
std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

using fakeworld::Tinyproxy;

// The tests share one fake world, one command registry and the app's folders on disk. A test that
// depends on a cache file or on remembered state has to reset it itself, because SetUp covers only
// the world and the clocks.
class FeedsWorld : public ::testing::Test {
 protected:
  // The order matters: the world must exist before its ports and CA file can be named, and both
  // environment variables are set before the runtime starts. Without the private network this
  // returns early and leaves both pointers null.
  static void SetUpTestSuite() {
    if (!g_isolated) return;
    world_ = new fakeworld::World(NEWS_FIXTURES_DIR, kHosts);
    std::string map;
    // Builds a comma-separated list of host=address entries; the comma is left out only while the
    // string is still empty. These entries carry no port on the host side and lead to the HTTPS
    // port.
    for (const auto& h : kHosts)
      map += fmt::format("{}{}=127.0.0.1:{}", map.empty() ? "" : ",", h, world_->https_port());
    // A second entry for each host, marked ":80", leads to the plain HTTP port. The leading comma
    // is unconditional because the first loop has already filled the string.
    for (const auto& h : kHosts) map += fmt::format(",{}:80=127.0.0.1:{}", h, world_->http_port());
    ::setenv("VARO_TEST_HOST_MAP", map.c_str(), 1);
    ::setenv("VARO_TEST_CA_FILE", world_->ca_file().c_str(), 1);
    // Commands are run through this runtime by call(), so it has to be started before the first
    // test body.
    runtime::start();
    registry_ = new commands::CommandRegistry();
    // The rows are declared first and their handlers registered after that; call() checks both
    // that a row is found and that it is bound.
    commands::declare_rows(*registry_, command_rows());
    register_commands(*registry_);
  }
  // The skip comes first because world_ is null when there is no private network. Clearing drops
  // the rules and the recorded requests of the previous test, and zero offsets undo any clock
  // advance it made.
  void SetUp() override {
    if (!g_isolated) GTEST_SKIP() << "needs a network namespace of its own (root)";
    world_->control("/_fw/clear");
    test_seams::set_clock_offsets({}, {});
  }

  // Lists the requests the world has recorded since the last clear, so a test that counts the
  // requests of one step clears the world before that step.
  static json requests() { return world_->control("/_fw/requests"); }
  // Matches the path without its query string, so requests that differ only in their query are
  // counted together. The full form stays available in "target".
  static std::vector<json> requests_to(const std::string& path) {
    std::vector<json> out;
    for (const auto& r : requests())
      if (r["path"] == path) out.push_back(r);
    return out;
  }
  // Both arguments are pasted into the control URL as they are. A body given through fw_body must
  // therefore already be percent-encoded by the caller, as the JSON bodies below are.
  static void set_rule(const std::string& path, const std::string& params) {
    world_->control("/_fw/set?path=" + path + "&" + params);
  }
  // Runs a command the way its registered row offers it: the members of the JSON object become
  // named arguments, and the calling thread blocks until the asynchronous handler has finished.
  static Result<json> call(const std::string& name, const json& members = json::object()) {
    const auto* def = registry_->find(name);
    EXPECT_TRUE(def && def->bound) << name;
    commands::Args args;
    for (auto& [k, v] : members.items()) args.set(k, v);
    return runtime::block_on(def->async(commands::CallContext{name, "main", nullptr, nullptr}, args));
  }

  // Static because the suite set-up fills them once for all tests. They stay null when the network
  // step failed, which is why SetUp skips before using them.
  static inline fakeworld::World* world_ = nullptr;
  static inline commands::CommandRegistry* registry_ = nullptr;
};

// Goes through three states in turn: mirror down and Steam answering, mirror answering, and both
// failing.
TEST_F(FeedsWorld, PatchFeedFallsBackToSteamOnlyWhenTheMirrorFails) {
  set_rule("/live/patch-feed.json", "fw_status=503");
  auto r = call("patch_feed");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0]["id"], "9005002");
  EXPECT_EQ((*r)[0]["tier"], "patch_note");
  EXPECT_EQ((*r)[0]["changes"][0],
            json::parse(R"({"kind":"text","heading":"Weapons / Maps","text":"Reload Time reduced by 10%"})"));
  EXPECT_EQ((*r)[1]["id"], "9005001");
  EXPECT_EQ((*r)[1]["tier"], "hotfix");
  EXPECT_EQ((*r)[1]["changes"].size(), 3u);
  EXPECT_EQ((*r)[1]["sourceUrl"], "https://store.steampowered.com/news/app/1172470/view/9005001");
  EXPECT_EQ((*r)[2]["tier"], "designer_note");
  EXPECT_EQ((*r)[2]["body"], "We changed how ranked works.\nDev Note: more to come");
  // The path finds the request whatever its query is, and "target" then pins the exact query,
  // including the limit of 30 items.
  auto steam = requests_to("/ISteamNews/GetNewsForApp/v2/");
  ASSERT_EQ(steam.size(), 1u);
  EXPECT_EQ(steam[0]["target"], "/ISteamNews/GetNewsForApp/v2/?appid=1172470&count=30");

  // Removes the 503 rule and also the Steam request recorded above. Without this the check for no
  // Steam traffic would see the first call's request.
  world_->control("/_fw/clear");
  auto mirror = call("patch_feed");
  ASSERT_TRUE(mirror) << mirror.error();
  EXPECT_EQ(mirror->size(), 3u);
  EXPECT_TRUE(requests_to("/ISteamNews/GetNewsForApp/v2/").empty());

  set_rule("/live/patch-feed.json", "fw_status=503");
  // The Steam address now answers with text that is not JSON. The error has to report both
  // failures, the mirror's status and then the parse failure in brackets; only its start is
  // compared because the parser's own detail follows.
  set_rule("/ISteamNews/GetNewsForApp/v2/", "fw_body=nope");
  auto both = call("patch_feed");
  ASSERT_FALSE(both);
  EXPECT_TRUE(both.error().starts_with(
      "版本改动数据源暂时不可用：自建下发端点返回 503 Service Unavailable（数据源返回的不是可解析 JSON："))
      << both.error();
}

TEST_F(FeedsWorld, PatchZhKeepsTheLastGoodCopyAndPausesAfterAFailure) {
  // A pause left over from an earlier failure would keep the first call away from the endpoint, so
  // the gate is opened first.
  patch_zh::testing::reset_gate();
  const fs::path cache = *paths::app_roaming_dir() / "patch-zh.json";
  auto first = call("patch_zh");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["entries"]["plain paragraph text."], "普通段落文字。");
  EXPECT_FALSE(first->contains("unknown"));
  ASSERT_TRUE(fs::exists(cache));
  const std::string stored = file_bytes(cache);
  // The cache holds exactly the compact dump of the answer. That lets the later steps prove that
  // the file was not touched by comparing bytes.
  EXPECT_EQ(stored, first->dump());

  // A document that fails its checks never replaces the cache.
  set_rule("/live/patch-zh.json", "fw_body=%7B%22schemaVersion%22%3A2%2C%22entries%22%3A%7B%22a%22%3A%22b%22%7D%7D");
  // The encoded body reads {"schemaVersion":2,"entries":{"a":"b"}}: valid JSON with entries,
  // refused for its version alone. The command still succeeds, with the earlier copy as its
  // answer.
  auto refused = call("patch_zh");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, *first);
  EXPECT_EQ(file_bytes(cache), stored);
  EXPECT_NE(log_text().find("远端译文不可用，回落本地缓存（10 分钟内不再重试）：译文载荷协议不匹配（schemaVersion=2）"),
            std::string::npos);

  // The refusal above started the ten-minute pause. Without opening the gate again the 404 rule
  // would never be met, and the log would show no new reason.
  patch_zh::testing::reset_gate();
  world_->control("/_fw/clear");
  set_rule("/live/patch-zh.json", "fw_status=404");
  auto cached = call("patch_zh");
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, *first);
  EXPECT_NE(log_text().find("远端译文不可用，回落本地缓存（10 分钟内不再重试）：译文端点返回 404"), std::string::npos);
  EXPECT_EQ(requests_to("/live/patch-zh.json").size(), 1u);
  // 599 seconds is just inside the 600-second pause, so the count stays at one and the cached copy
  // answers. Two more seconds make 601, and the next call asks the endpoint again, which raises
  // the count to two.
  test_seams::advance_clocks(std::chrono::seconds(599));
  EXPECT_EQ(*call("patch_zh"), *first);
  EXPECT_EQ(requests_to("/live/patch-zh.json").size(), 1u);
  test_seams::advance_clocks(std::chrono::seconds(2));
  EXPECT_EQ(*call("patch_zh"), *first);
  EXPECT_EQ(requests_to("/live/patch-zh.json").size(), 2u);
  EXPECT_EQ(requests_to("/live/patch-zh.json")[0]["headers"]["Accept"], "application/json");
}

TEST_F(FeedsWorld, PatchZhThatCannotBeStoredIsStillAnsweredAndLeavesNoWorkingFile) {
  patch_zh::testing::reset_gate();
  const fs::path dir = *paths::app_roaming_dir();
  // Removes whatever an earlier test left under this name, whether file or folder, before a folder
  // is put there.
  fs::remove_all(dir / "patch-zh.json");
  // A folder in the cache file's place: the rename onto it fails.
  fs::create_directories(dir / "patch-zh.json" / "x");
  auto r = call("patch_zh");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["schemaVersion"], 1);
  EXPECT_NE(log_text().find("译文缓存写入失败：提交译文缓存失败："), std::string::npos);
  // The new text is first written to a neighbouring file whose name starts with "patch-zh.json.";
  // after the failed rename that file must be gone as well.
  for (const auto& e : fs::directory_iterator(dir))
    EXPECT_FALSE(e.path().filename().string().starts_with("patch-zh.json.")) << e.path();
  EXPECT_TRUE(fs::is_directory(dir / "patch-zh.json"));
  // Clears the blocking folder so that later tests can store the cache under this name again.
  fs::remove_all(dir / "patch-zh.json");
}

TEST_F(FeedsWorld, NewsListFailsWithTheLastPagesTextWhenNoPageAnswers) {
  set_rule("/zh-hant/games/varo-legends/news", "fw_status=503");
  auto r = call("news_zh");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "数据源请求失败（HTTP 503 Service Unavailable）");
  // One failed page does not end the attempt: all three are asked for before the command gives up.
  EXPECT_EQ(requests_to("/zh-hant/games/varo-legends/news").size(), 3u);
}

TEST_F(FeedsWorld, NewsListFromThreePagesWhenTheMirrorHasNothing) {
  auto r = call("news_zh");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 39u);
  // A set drops repeats, so a set as large as the list proves that each slug occurs once.
  std::set<std::string> slugs;
  for (const auto& i : *r) slugs.insert(i["slug"]);
  EXPECT_EQ(slugs.size(), 39u);
  EXPECT_EQ((*r)[0]["link"], "https://www.ea.com/zh-hant/games/varo-legends/news/news-01");
  EXPECT_EQ((*r)[0]["category"], "版本更新");
  EXPECT_EQ((*r)[0]["date"], "2026-12-01");
  // Page 1's copy of a repeated slug is kept; page 3 stops after the 39th entry.
  EXPECT_EQ((*r)[1]["title"], "第1頁新聞 news-02活動");
  EXPECT_EQ(requests_to("/zh-hant/games/varo-legends/news").size(), 3u);
  // The mirror is asked first and only once; the three page requests follow because it gave no
  // usable list.
  EXPECT_EQ(requests_to("/live/ea-news.json").size(), 1u);

  world_->control("/_fw/clear");
  // Decoded, the body is {"items":[{"slug":"m","title":"M"}]}. A single item with no more than a
  // slug and a title is enough for the mirror's list to be used, and then no page is requested.
  set_rule("/live/ea-news.json",
           "fw_body=%7B%22items%22%3A%5B%7B%22slug%22%3A%22m%22%2C%22title%22%3A%22M%22%7D%5D%7D");
  auto mirror = call("news_zh");
  ASSERT_TRUE(mirror) << mirror.error();
  ASSERT_EQ(mirror->size(), 1u);
  EXPECT_TRUE(requests_to("/zh-hant/games/varo-legends/news").empty());
}

TEST_F(FeedsWorld, ArticlesAndTheirFailures) {
  // The spaces around the slug are trimmed before the address is built, as the link below shows.
  auto a = call("news_article", {{"slug", " news-01 "}});
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ((*a)["title"], "安全測試文章");
  EXPECT_EQ((*a)["date"], "2026-12-05");
  EXPECT_EQ((*a)["link"], "https://www.ea.com/zh-hant/games/varo-legends/news/news-01");
  struct Case {
    std::string slug, error;
  };
  // The first three slugs reach the server and fail on what comes back: an unclosed data block, a
  // page without one, and a 404. The last is refused for its underscore before a request is made.
  for (const auto& c : std::vector<Case>{{"truncated", "__NEXT_DATA__ 未闭合"},
                                         {"no-data", "页面缺少 __NEXT_DATA__，数据源结构可能已变化"},
                                         {"missing", "数据源请求失败（HTTP 404 Not Found）"},
                                         {"abc_1", "文章标识无效。"}}) {
    auto r = call("news_article", {{"slug", c.slug}});
    ASSERT_FALSE(r) << c.slug;
    EXPECT_EQ(r.error(), c.error);
  }
  // Looks through the whole record to prove that the refused slug never left the program.
  for (const auto& q : requests()) EXPECT_NE(q["path"], "/zh-hant/games/varo-legends/news/abc_1");
}

TEST_F(FeedsWorld, LimitedEventsStoreAndLeaderboards) {
  auto r = call("varo_limited");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["events"]["items"].size(), 3u);
  EXPECT_EQ((*r)["store"]["ending"].size(), 2u);
  // Events and store fail separately: with the store gone the command still succeeds, sets "store"
  // to null, explains it in "storeError" and keeps the events.
  set_rule("/live/varo-store.json", "fw_status=404");
  auto half = call("varo_limited");
  ASSERT_TRUE(half);
  EXPECT_TRUE((*half)["store"].is_null());
  EXPECT_EQ((*half)["storeError"], "商店数据不可用：数据源请求失败（HTTP 404 Not Found）");
  EXPECT_EQ((*half)["events"]["items"].size(), 3u);
  auto lb = call("predator_leaderboard");
  ASSERT_TRUE(lb) << lb.error();
  EXPECT_EQ((*lb)["platforms"][0]["players"][0]["name"], "A");
  auto h = call("predator_history");
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ((*h)[0]["values"], json::parse(R"({"PC":15000,"PS4":14000})"));
  // The cap goes to the client: a larger stated length is refused unread.
  set_rule("/live/predator-history.json", "fw_size=100001");
  auto big = call("predator_history");
  ASSERT_FALSE(big);
}

TEST_F(FeedsWorld, MapPicturesOnlyFromAllowedHostsAndOnlyRasterBytes) {
  const fs::path folder = *paths::app_cache_dir() / "map-assets";
  // Starts from no folder at all, so that a copy left by another test cannot answer for a
  // download.
  fs::remove_all(folder);
  auto r = call("cache_map_assets",
                {{"urls", json::array({kMaps + "storm-point.png", "http://media.contentapi.ea.com/maps/olympus.png",
                                       "https://x.media.contentapi.ea.com/maps/olympus.png", kMaps + "trap.svg"})}});
  ASSERT_TRUE(r) << r.error();
  // The answer has one entry per requested address in the same order. A refused address gives null
  // in its place and does not fail the batch; here the reasons are plain http, an extra subdomain
  // and an .svg name.
  ASSERT_EQ(r->size(), 4u);
  ASSERT_TRUE((*r)[0].is_string());
  EXPECT_TRUE((*r)[1].is_null());
  EXPECT_TRUE((*r)[2].is_null());
  EXPECT_TRUE((*r)[3].is_null());
  auto reqs = requests();
  // A single request shows that the three refused addresses were turned down before any download.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0]["tls"].get<bool>());
  EXPECT_EQ(reqs[0]["headers"]["User-Agent"], "VaroVodorez/0.1");
  const fs::path stored = (*r)[0].get<std::string>();
  EXPECT_EQ(stored.parent_path(), folder);
  EXPECT_EQ(stored.extension(), ".png");
  EXPECT_EQ(file_bytes(stored),
            file_bytes(fs::path(NEWS_FIXTURES_DIR) / "media.contentapi.ea.com/maps/storm-point.png"));

  // The second call finds the copy by name: no request.
  world_->control("/_fw/clear");
  auto again =
      call("cache_map_assets", {{"urls", json::array({kMaps + "storm-point.png", kMaps + "storm-point.png"})}});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0], (*r)[0]);
  EXPECT_EQ((*again)[1], (*r)[0]);
  EXPECT_TRUE(requests().empty());

  // The bytes decide: SVG text under a ".png" name and a 13 MiB body without a length are refused;
  // WebP and JPEG keep their own extensions.
  auto mixed = call("cache_map_assets",
                    {{"urls", json::array({kMaps + "disguised.png", kMaps + "kings-canyon.png?fw_chunked_size=13631488",
                                           kMaps + "broken-moon.webp", kMaps + "e-district.jpg"})}});
  // 13631488 is 13 times 1048576. Sent in chunks the body states no length up front, so the limit
  // has to hold while the bytes arrive.
  ASSERT_TRUE(mixed) << mixed.error();
  EXPECT_TRUE((*mixed)[0].is_null());
  EXPECT_TRUE((*mixed)[1].is_null());
  EXPECT_TRUE((*mixed)[2].get<std::string>().ends_with(".webp"));
  EXPECT_TRUE((*mixed)[3].get<std::string>().ends_with(".jpg"));
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    ++files;
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
  }
  // Three files are the PNG of the first call plus the WebP and the JPEG. The two refused bodies
  // leave neither a picture nor a ".tmp." file.
  EXPECT_EQ(files, 3u);

  json many = json::array();
  // The query makes the 65 addresses distinct, one more than the limit of 64, so merging equal
  // addresses could not bring the batch under it.
  for (int i = 0; i < 65; ++i) many.push_back(kMaps + "storm-point.png?n=" + std::to_string(i));
  // With the folder gone, its absence afterwards proves that the count is checked before anything
  // is created or fetched.
  fs::remove_all(folder);
  world_->control("/_fw/clear");
  auto refused = call("cache_map_assets", {{"urls", many}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "单批请求图片数量超过上限（64），请分批请求");
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(requests().empty());
}

// The picture host cannot be reached directly: the copy comes through the proxies in their order,
// past one that is down to one that works, and nothing is kept while no route works.
TEST_F(FeedsWorld, MapPictureFallsBackToTheProxiesWhenTheDirectRouteFails) {
  const fs::path folder = *paths::app_cache_dir() / "map-assets";
  fs::remove_all(folder);
  // Copied into a string at once, because the setenv call below may invalidate the pointer that
  // getenv returns.
  const std::string host_map = ::getenv("VARO_TEST_HOST_MAP");
  ::setenv("VARO_TEST_HOST_MAP", fmt::format("media.contentapi.ea.com=127.0.0.1:{}", fakeworld::dead_port()).c_str(),
           1);
  // The user's own proxy also points at a dead port, so the first call has neither a direct route
  // nor this one.
  ASSERT_TRUE(net::set_custom_proxy(fmt::format("127.0.0.1:{}", fakeworld::dead_port())));
  net::testing::reset_proxy_state();
  // The destructor puts the settings back even when a failed ASSERT leaves the test early;
  // otherwise later tests would keep the broken host map and the dead proxy.
  struct Restore {
    std::string map;
    ~Restore() {
      ::setenv("VARO_TEST_HOST_MAP", map.c_str(), 1);
      (void)net::set_custom_proxy("");
      net::testing::reset_proxy_state();
    }
  } restore{host_map};
  const json urls = json::array({kMaps + "olympus.png"});

  // With no working route the command still succeeds and reports null for the picture. The folder
  // is created but stays empty.
  auto none = call("cache_map_assets", {{"urls", urls}});
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE((*none)[0].is_null());
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(fs::is_empty(folder));

  Tinyproxy proxy(7890, world_->http_port());  // a local proxy on a port the route list probes
  ASSERT_TRUE(proxy.started());
  // Forgets what the failed attempt recorded about the routes, so that the proxy started just now
  // is considered.
  net::testing::reset_proxy_state();
  auto r = call("cache_map_assets", {{"urls", urls}});
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE((*r)[0].is_string()) << *r;
  const fs::path stored = (*r)[0].get<std::string>();
  EXPECT_EQ(file_bytes(stored), file_bytes(fs::path(NEWS_FIXTURES_DIR) / "media.contentapi.ea.com/maps/olympus.png"));
  auto seen = requests_to("/maps/olympus.png");
  // The request arrives once and over TLS, so the proxied copy is fetched no differently from a
  // direct one.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0]["tls"].get<bool>());
  EXPECT_EQ(seen[0]["headers"]["User-Agent"], "VaroVodorez/0.1");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(FeedsWorld, MapCacheIsTrimmedToItsLimitBeforeDownloading) {
  const fs::path folder = *paths::app_cache_dir() / "map-assets";
  fs::remove_all(folder);
  fs::create_directories(folder);
  // 301 files of 1 MiB (sparse), oldest first by name.
  const auto now = fs::file_time_type::clock::now();
  // The time stamps run from 1000 seconds ago for file 0 to 700 seconds ago for file 300, so a
  // lower number means an older file.
  for (int i = 0; i < 301; ++i) {
    fs::path p = folder / fmt::format("{:016x}.png", i);
    { std::ofstream(p, std::ios::binary); }
    // The stream above is closed by its own block before the size is changed. The time is set last
    // because resizing a file updates its modification time.
    fs::resize_file(p, 1 << 20);
    fs::last_write_time(p, now - std::chrono::seconds(1000 - i));
  }
  // An empty list asks for no picture, yet the call still trims the folder.
  auto r = call("cache_map_assets", {{"urls", json::array()}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, json::array());
  std::uintmax_t total = 0;
  for (const auto& e : fs::directory_iterator(folder)) total += e.file_size();
  EXPECT_LE(total, map_cache::kFolderLimit);
  // Equality, and not just staying below the limit, shows that trimming stops as soon as the total
  // fits. File 0 being gone and file 300 still there shows that it starts with the oldest.
  EXPECT_EQ(total, map_cache::kFolderLimit);
  EXPECT_FALSE(fs::exists(folder / fmt::format("{:016x}.png", 0)));
  EXPECT_TRUE(fs::exists(folder / fmt::format("{:016x}.png", 300)));
}

}  // namespace
}  // namespace varo::news
