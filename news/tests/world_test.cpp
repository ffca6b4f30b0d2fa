// The statistics commands against the fake world, the way the web UI calls them: every outside
// host is mapped to the fake world's https port inside a network namespace of this program's own.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/applog.hpp"
#include "core/command_registry.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/test_seams.hpp"
#include "news/commands.hpp"
#include "news/ea_recap.hpp"
#include "news/player_stats.hpp"
#include "news/stats_api.hpp"
#include "tools/fakeworld/fixture.hpp"

namespace varo::news {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

const bool g_isolated = fakeworld::enter_private_network();
[[maybe_unused]] const bool g_quick_exit = fakeworld::quick_exit_after_tests();

const std::vector<std::string> kHosts = {"api.varostats.gg", "varotoolkit.com", "public-api.tracker.gg",
                                         "tracker.gg",       "api.tavily.com",  "stats-api.ea.com"};

std::string log_text() {
  applog::flush_writer(applog::Queue::File, std::chrono::milliseconds(2000));
  return applog::read_log_tail(1 << 22);
}

// Every file under the log and app folders that holds `needle`.
std::vector<std::string> files_holding(const std::string& needle) {
  std::vector<std::string> hits;
  applog::flush_writer(applog::Queue::File, std::chrono::milliseconds(2000));
  for (auto dir : {applog::logs_dir(), paths::app_roaming_dir(), paths::app_local_dir()}) {
    std::error_code ec;
    if (!dir || !fs::exists(*dir, ec)) continue;
    for (fs::recursive_directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      if (ss.str().find(needle) != std::string::npos) hits.push_back(it->path().string());
    }
  }
  return hits;
}

class StatsWorld : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!g_isolated) return;
    open_world();
    runtime::start();
    registry_ = new commands::CommandRegistry();
    commands::declare_rows(*registry_, command_rows());
    register_commands(*registry_);
  }
  static void open_world() {
    world_ = new fakeworld::World(NEWS_FIXTURES_DIR, kHosts);
    std::string map;
    for (const auto& h : kHosts)
      map += fmt::format("{}{}=127.0.0.1:{}", map.empty() ? "" : ",", h, world_->https_port());
    // Plain http to the same names lands on the world's http port, so a downgrade would be seen.
    for (const auto& h : kHosts) map += fmt::format(",{}:80=127.0.0.1:{}", h, world_->http_port());
    ::setenv("VARO_TEST_HOST_MAP", map.c_str(), 1);
    ::setenv("VARO_TEST_CA_FILE", world_->ca_file().c_str(), 1);
  }
  void SetUp() override {
    if (!g_isolated) GTEST_SKIP() << "needs a network namespace of its own (root)";
    world_->control("/_fw/clear");
    test_seams::set_clock_offsets({}, {});
    // Each test starts without the summaries an earlier one cached.
    std::error_code ec;
    fs::remove_all(*paths::app_roaming_dir() / "ea-recap-cache", ec);
  }
  // The tests after one that took the world down find it up again, in whatever order they run.
  void TearDown() override {
    if (!world_stopped_) return;
    delete world_;
    open_world();
  }
  void stop_world() {
    world_stopped_ = true;
    world_->stop();
  }

  static json requests() { return world_->control("/_fw/requests"); }
  static std::size_t count_path(const std::string& path) {
    std::size_t n = 0;
    for (const auto& r : requests()) n += r["path"] == path;
    return n;
  }
  static Result<json> call(const std::string& name, const json& members) {
    const auto* def = registry_->find(name);
    EXPECT_TRUE(def && def->bound) << name;
    commands::Args args;
    for (auto& [k, v] : members.items()) args.set(k, v);
    return runtime::block_on(def->async(commands::CallContext{name, "main", nullptr, nullptr}, args));
  }

  static inline fakeworld::World* world_ = nullptr;
  static inline commands::CommandRegistry* registry_ = nullptr;
  bool world_stopped_ = false;
};

TEST_F(StatsWorld, DirectPageAndRelayJsonGiveTheRelayAnswerAndTheKeyIsNowhere) {
  auto r = call("player_stats", {{"key", "K1"}, {"player", "Name"}, {"platform", "PC"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["source"], "mozambique");
  EXPECT_EQ((*r)["data"]["global"]["name"], "Name");
  EXPECT_NE(log_text().find("[mozambique] bridge 直连 200 但响应体非 JSON（疑似拦截页），经中转通道成功"),
            std::string::npos);
  // The relay was asked only after the direct answer had come; both over TLS, the key in "auth".
  ASSERT_EQ(count_path("/bridge"), 1u);
  ASSERT_EQ(count_path("/mozambique/bridge"), 1u);
  for (const auto& q : requests()) {
    EXPECT_TRUE(q["tls"].get<bool>()) << q["target"];
    EXPECT_TRUE(q["target"].get<std::string>().find("?auth=K1&player=Name&platform=PC") != std::string::npos)
        << q["target"];
  }
  EXPECT_EQ(files_holding("K1"), std::vector<std::string>{});
}

TEST_F(StatsWorld, EchoedKeysAreMaskedInErrorsAndLogs) {
  auto r = call("predator", {{"key", "K1"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["endpoint"], "predator");
  auto echo = call("player_stats", {{"key", "K1"}, {"player", "Echo"}, {"platform", "PC"}});
  ASSERT_FALSE(echo);
  EXPECT_TRUE(echo.error().starts_with("请求失败（HTTP 500）：upstream said: bad auth=***")) << echo.error();
  EXPECT_EQ(echo.error().find("K1"), std::string::npos) << echo.error();
  EXPECT_EQ(files_holding("K1"), std::vector<std::string>{});
}

TEST_F(StatsWorld, RefusedKeyFallsBackToTheTrackerAndItsBlockPage) {
  auto r = call("player_stats", {{"key", "K1"}, {"trnKey", " T1 "}, {"player", "Nobody"}, {"platform", "PC"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["source"], "tracker_gg");
  EXPECT_EQ((*r)["data"]["legends"]["selected"]["LegendName"], "Pathfinder");
  EXPECT_EQ((*r)["data"]["global"]["rank"]["rankDiv"], 3);
  // A refused key is final: neither the name-to-UID lookup nor the relay is asked.
  EXPECT_EQ(count_path("/nametouid"), 0u);
  EXPECT_EQ(count_path("/mozambique/bridge"), 0u);
  for (const auto& q : requests())
    if (q["host"] == "public-api.tracker.gg") {
      EXPECT_EQ(q["headers"]["TRN-Api-Key"], "T1");
    }
  EXPECT_EQ(log_text().find("T1"), std::string::npos);

  auto blocked = call("player_stats", {{"key", "K1"}, {"trnKey", "T1"}, {"player", "Blocked"}, {"platform", "PC"}});
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with(
      "API Key 无效或未授权，请检查后重试；备用数据源 Tracker Network 也失败：Tracker Network 拒绝了本机 IP 的请求"))
      << blocked.error();
  EXPECT_TRUE(blocked.error().ends_with("能查到其它数据源查不到的部分玩家）")) << blocked.error();
}

TEST_F(StatsWorld, WebExtractPageGivesRankLevelKillsAndLegend) {
  auto r = call("player_stats", {{"key", "K1"}, {"tavilyKey", "X1"}, {"player", "WebOnly"}, {"platform", "PC"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["source"], "trn_web");
  const auto& g = (*r)["data"]["global"];
  EXPECT_EQ(g["rank"]["rankName"], "Diamond 4");
  EXPECT_EQ(g["rank"]["rankDiv"], 4);
  EXPECT_EQ(g["rank"]["rankScore"], 12345);
  EXPECT_EQ(g["level"], 512);
  EXPECT_EQ(g["total"]["kills"]["value"], 6789);
  EXPECT_EQ((*r)["data"]["legends"]["selected"]["LegendName"], "Wraith");
  EXPECT_EQ((*r)["data"]["legends"]["selected"]["data"][0]["value"], 3210);
  auto text = log_text();
  std::size_t lines = 0;
  for (auto p = text.find("stats-web"); p != std::string::npos; p = text.find("stats-web", p + 1)) ++lines;
  EXPECT_EQ(lines, 1u);
  for (const auto& q : requests())
    if (q["path"] == "/extract") {
      EXPECT_EQ(q["method"], "POST");
      EXPECT_EQ(json::parse(q["body"].get<std::string>())["urls"][0], "https://tracker.gg/varo/profile/origin/WebOnly");
    }
  EXPECT_EQ(files_holding("X1"), std::vector<std::string>{});
}

TEST_F(StatsWorld, RecapIsCachedForTenMinutesAndAFailureIsNot) {
  auto first = call("ea_recap_stats", {{"player", "a b"}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["data"]["playerStatsSummary"]["userId"], "1009988776");
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0]["target"].get<std::string>().starts_with(
      "/player/a%20b/stats?eventName=VARO_S29_5h7gN9Ps22&gameSlug=varo-legends&locale=zh-hant"))
      << reqs[0]["target"];
  EXPECT_TRUE(fs::exists(*paths::app_roaming_dir() / "ea-recap-cache" / "a_b-6b0110430c7d9acb.json"));

  world_->control("/_fw/clear");
  test_seams::advance_clocks(std::chrono::seconds(599));
  auto cached = call("ea_recap_stats", {{"player", " a b "}});
  ASSERT_TRUE(cached) << cached.error();
  EXPECT_EQ((*cached)["fetched_at"], (*first)["fetched_at"]);
  EXPECT_TRUE(requests().empty());
  test_seams::advance_clocks(std::chrono::seconds(2));
  ASSERT_TRUE(call("ea_recap_stats", {{"player", "a b"}}));
  EXPECT_EQ(requests().size(), 1u);

  world_->control("/_fw/clear");
  for (int i = 0; i < 2; ++i) {
    auto shy = call("ea_recap_stats", {{"player", "shy"}});
    ASSERT_FALSE(shy);
    EXPECT_TRUE(shy.error().starts_with("EA 官方接口未能确认这个名字的档案")) << shy.error();
  }
  EXPECT_EQ(requests().size(), 2u);
  EXPECT_FALSE(fs::exists(*ea_recap::cache_file_path("shy")));
}

TEST_F(StatsWorld, BrokenCacheIsReplacedAndOldFilesOfOthersArePruned) {
  auto path = *ea_recap::cache_file_path("a b");
  { std::ofstream(path) << "{not json"; }
  const auto old_file = path.parent_path() / "zz-0000000000000000.json";
  { std::ofstream(old_file) << "{}"; }
  fs::last_write_time(old_file, fs::file_time_type::clock::now() - std::chrono::hours(24 * 31));
  auto r = call("ea_recap_stats", {{"player", "a b"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(requests().size(), 1u);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_TRUE(json::parse(ss.str())["payload"].contains("playerStatsSummary"));
  EXPECT_FALSE(fs::exists(old_file));
}

TEST_F(StatsWorld, BlankKeysSendNothingAndMapRotationAsksForVersionTwo) {
  for (const char* name : {"predator", "news", "maprotation"}) {
    auto r = call(name, {{"key", "  "}});
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().starts_with("未设置 API Key。请在「设置」中填写（免费注册：")) << r.error();
  }
  EXPECT_TRUE(requests().empty());
  auto r = call("maprotation", {{"key", "K1"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["endpoint"], "maprotation");
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);  // the direct answer came before the relay's head start
  EXPECT_TRUE(reqs[0]["target"].get<std::string>().ends_with("/maprotation?auth=K1&version=2")) << reqs[0]["target"];
}

TEST_F(StatsWorld, RelayRedirectToPlainHttpIsRefused) {
  auto r = call("player_stats", {{"key", "K1"}, {"player", "Redirect"}, {"platform", "PC"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("直连与中转通道均无法获得有效响应：直连返回了疑似拦截页的非 JSON 内容"))
      << r.error();
  EXPECT_EQ(r.error().find("K1"), std::string::npos);
  for (const auto& q : requests()) EXPECT_TRUE(q["tls"].get<bool>()) << q["target"];
  EXPECT_EQ(files_holding("K1"), std::vector<std::string>{});
}

TEST_F(StatsWorld, BadInputGivesItsTextAndCachesNothing) {
  // A stated length over the 8 MiB cap is refused before the body is read.
  world_->control("/_fw/set?path=/v2/varo/standard/profile/origin/Huge&fw_size=9437184");
  auto huge = call("player_stats", {{"key", "  "}, {"trnKey", "T1"}, {"player", "Huge"}, {"platform", "PC"}});
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().starts_with("未设置 API Key。请在「设置」中填写（免费注册：")) << huge.error();
  EXPECT_NE(
      huge.error().find(
          "；备用数据源 Tracker Network 也失败：网络：请求失败：响应体过大（9437184 字节，上限 8388608），拒绝读取"),
      std::string::npos)
      << huge.error();
  // A blank key sends nothing to the statistics API, and steps 3 and 4 leave no note.
  EXPECT_EQ(count_path("/bridge") + count_path("/nametouid") + count_path("/mozambique/bridge"), 0u);

  auto spaces = call("player_stats",
                     {{"key", "K1"}, {"trnKey", "T1"}, {"tavilyKey", "X1"}, {"player", "   "}, {"platform", "PC"}});
  ASSERT_FALSE(spaces);
  EXPECT_NE(spaces.error().find(
                "；备用数据源 Tracker Network 也失败：玩家标识不能为空；网页备用数据源也失败：玩家标识不能为空"),
            std::string::npos)
      << spaces.error();

  for (const std::string& bad : std::vector<std::string>{"a/b", std::string(300, 'x'), "  "}) {
    auto r = call("ea_recap_stats", {{"player", bad}});
    ASSERT_FALSE(r);
  }
  EXPECT_EQ(count_path("/extract") + count_path("/player/a/b/stats"), 0u);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(*paths::app_roaming_dir() / "ea-recap-cache", ec))
    EXPECT_TRUE(e.path().filename().string().starts_with("a_b-")) << e.path();
}

TEST_F(StatsWorld, RelayJsonFirstWinsExceptForTheBridgeWhichAwaitsTheDirectAnswer) {
  world_->control("/_fw/set?path=/predator&fw_delay_ms=2500");
  world_->control("/_fw/set?path=/bridge&fw_delay_ms=2500");
  auto predator = runtime::block_on(stats_api_call("predator", {}, "K1"));
  ASSERT_TRUE(predator) << predator.error();
  EXPECT_EQ((*predator)["via"], "relay");
  EXPECT_NE(log_text().find("[mozambique] predator 中转先于直连返回，经中转成功"), std::string::npos);

  auto rescues = [] {
    const auto text = log_text();
    std::size_t n = 0;
    for (auto p = text.find("bridge 直连 200 但响应体非 JSON"); p != std::string::npos;
         p = text.find("bridge 直连 200 但响应体非 JSON", p + 1))
      ++n;
    return n;
  };
  const auto before = rescues();
  auto bridge = runtime::block_on(stats_api_call("bridge", two_pairs("player", "Name", "platform", "PC"), "K1"));
  ASSERT_TRUE(bridge) << bridge.error();
  EXPECT_EQ((*bridge)["global"]["name"], "Name");
  // The direct page was awaited: the rescue is logged as the direct page's, never as relay-first.
  EXPECT_EQ(rescues(), before + 1);
  EXPECT_EQ(log_text().find("[mozambique] bridge 中转先于直连返回"), std::string::npos);
}

TEST_F(StatsWorld, OfflineLookupFailsWithTheRouteTextAndTheRecapServesItsCache) {
  ASSERT_TRUE(call("ea_recap_stats", {{"player", "a b"}}));
  stop_world();
  auto r = call("player_stats", {{"key", "K1"}, {"player", "Someone"}, {"platform", "PC"}, {"trnKey", nullptr}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("直连与中转通道均无法获得有效响应：")) << r.error();
  EXPECT_EQ(r.error().find("K1"), std::string::npos);
  auto cached = call("ea_recap_stats", {{"player", "a b"}});
  ASSERT_TRUE(cached) << cached.error();
  EXPECT_TRUE((*cached)["data"].contains("playerStatsSummary"));
}

}  // namespace
}  // namespace varo::news
