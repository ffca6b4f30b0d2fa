// The live-status batch and the stream preview against the fake world: every platform host is
// mapped to its https port, inside a network namespace of this test program's own.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "core/events.hpp"
#include "core/runtime.hpp"
#include "core/test_seams.hpp"
#include "streams/cache.hpp"
#include "streams/commands.hpp"
#include "streams/preview.hpp"
#include "streams/status_fetch.hpp"
#include "tools/fakeworld/fixture.hpp"

namespace varo::streams {
namespace {

namespace fs = std::filesystem;
namespace sp = stream_preview;
using json = nlohmann::json;

const bool g_isolated = fakeworld::enter_private_network();
[[maybe_unused]] const bool g_quick_exit = fakeworld::quick_exit_after_tests();

const std::vector<std::string> kHosts = {"gql.twitch.tv",          "api.live.bilibili.com", "live.bilibili.com",
                                         "open.douyucdn.cn",       "www.huya.com",          "live.douyin.com",
                                         "ttwid.bytedance.com",    "www.douyu.com",         "hls3-akm.douyucdn.cn",
                                         "live-cdn.bilivideo.com", "pull-hls.douyincdn.com"};

std::string fixture_bytes(const std::string& rel) {
  std::ifstream in(fs::path(STREAMS_FIXTURES_DIR) / rel, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class StreamsWorld : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!g_isolated) return;
    world_ = new fakeworld::World(STREAMS_FIXTURES_DIR, kHosts);
    std::string map;
    for (const auto& h : kHosts)
      map += fmt::format("{}{}=127.0.0.1:{}", map.empty() ? "" : ",", h, world_->https_port());
    ::setenv("VARO_TEST_HOST_MAP", map.c_str(), 1);
    ::setenv("VARO_TEST_CA_FILE", world_->ca_file().c_str(), 1);
    runtime::start();
  }
  void SetUp() override {
    if (!g_isolated) GTEST_SKIP() << "needs a network namespace of its own (root)";
    sink_ = std::make_shared<events::RecordingSink>();
    events::set_sink(sink_);
    world_->control("/_fw/clear");
    test_seams::set_clock_offsets({}, {});
  }
  void TearDown() override { events::set_sink(nullptr); }

  static json requests() { return world_->control("/_fw/requests"); }
  static std::vector<json> requests_to(const std::string& path) {
    std::vector<json> out;
    for (const auto& r : requests())
      if (r["path"] == path) out.push_back(r);
    return out;
  }
  std::size_t status_events() {
    std::size_t n = 0;
    for (const auto& e : sink_->take()) n += e.name == "stream-status-updated";
    return n;
  }
  static json batch(std::vector<StreamQuery> q, bool force = false) {
    auto r = runtime::block_on(stream_status_batch(std::move(q), force));
    EXPECT_TRUE(r) << r.error();
    return r ? json::parse(r->dump()) : json::array();
  }
  static std::map<std::string, json> by_key(const json& results) {
    std::map<std::string, json> m;
    for (const auto& r : results) m[r["key"]] = r;
    return m;
  }

  static inline fakeworld::World* world_ = nullptr;
  std::shared_ptr<events::RecordingSink> sink_;
};

TEST_F(StreamsWorld, BatchChecksEachPlatformOnceAndServesTheCacheByAge) {
  const std::vector<StreamQuery> rooms = {{"bilibili", "123"},   {"douyu", "404404"}, {"huya", "gone422"},
                                          {"twitch", "shroudy"}, {"douyin", "777"},   {"bilibili", "123"}};
  auto m = by_key(batch(rooms));
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(status_events(), 5u);
  EXPECT_EQ(m["bilibili:123"]["state"], "live");
  EXPECT_EQ(m["bilibili:123"]["anchor"], "B站主播");  // from the second request
  EXPECT_EQ(m["bilibili:123"]["avatar"], "https://i0.hdslb.com/face.jpg");
  EXPECT_EQ(m["twitch:shroudy"]["title"], "ranked grind·Varo Legends");
  EXPECT_EQ(m["douyin:777"]["state"], "live");
  EXPECT_EQ(m["douyin:777"]["viewers"], 12000);
  EXPECT_EQ(m["huya:gone422"]["reason"], "虎牙：房间不存在或已注销，请检查链接");
  EXPECT_EQ(m["douyu:404404"]["reason"], "斗鱼未找到该房间，请检查房间号");
  EXPECT_TRUE(read_cache_entry("douyu:404404")->result.deterministic);
  EXPECT_TRUE(read_cache_entry("huya:gone422")->result.deterministic);

  auto all = requests();
  for (const auto& r : all) EXPECT_TRUE(r["tls"].get<bool>()) << r["host"];
  EXPECT_LE(world_->control("/_fw/stats")["peak_in_flight"]["*"].get<int>(), 4);
  // Douyin's room answer needs the cookie its live site set on the root page.
  auto enters = requests_to("/webcast/room/web/enter/");
  ASSERT_EQ(enters.size(), 1u);
  EXPECT_NE(enters[0]["headers"].value("Cookie", "").find("__ac_nonce=sess1"), std::string::npos);

  world_->control("/_fw/clear");
  test_seams::advance_clocks(std::chrono::seconds(119));
  for (const auto& r : batch(rooms)) EXPECT_TRUE(r["fromCache"].get<bool>()) << r["key"];
  EXPECT_TRUE(requests().empty());

  test_seams::advance_clocks(std::chrono::seconds(2));  // 121 s
  m = by_key(batch(rooms));
  for (const char* key : {"bilibili:123", "twitch:shroudy", "douyin:777"})
    EXPECT_FALSE(m[key]["fromCache"].get<bool>()) << key;
  for (const char* key : {"douyu:404404", "huya:gone422"}) EXPECT_TRUE(m[key]["fromCache"].get<bool>()) << key;

  test_seams::advance_clocks(std::chrono::seconds(480));  // 601 s
  for (const auto& r : batch(rooms)) EXPECT_FALSE(r["fromCache"].get<bool>()) << r["key"];
}

TEST_F(StreamsWorld, NeverMoreThanFourRoomsInFlight) {
  world_->control("/_fw/set?path=/room/v1/Room/get_info&fw_delay_ms=1000");
  std::vector<StreamQuery> rooms;
  for (int i = 0; i < 7; ++i) rooms.push_back({"bilibili", std::to_string(9000 + i)});
  auto results = batch(rooms, true);
  EXPECT_EQ(results.size(), 7u);
  EXPECT_EQ(world_->control("/_fw/stats")["peak_in_flight"]["/room/v1/Room/get_info"].get<int>(), 4);
  EXPECT_EQ(world_->control("/_fw/stats")["peak_in_flight"]["*"].get<int>(), 4);
}

TEST_F(StreamsWorld, BadListsFailBeforeAnythingIsFetched) {
  const std::pair<std::vector<StreamQuery>, std::string> cases[] = {
      {{}, "检测列表为空"},
      {std::vector<StreamQuery>(61, {"douyu", "1"}), "一次最多检测 60 个直播间，当前 61 个"},
      {{{"Twitch", "a"}}, "不支持的直播平台：Twitch"},
      {{{"douyu", "1.2"}}, "房间标识含非法字符：1.2"},
      {{{"douyu", ".12"}}, "房间标识格式不合法"},
      {{{"douyu", std::string(201, '1')}}, "房间标识长度不合法"},
      {{{"huya", "中文中文中文中文中文中文中"}}, "房间标识含非法字符：中文中文中文中文中文中文中"},
      {{{"douyu", "123"}, {"bilibili", ""}}, "房间标识长度不合法"},
  };
  for (const auto& [queries, error] : cases) {
    auto r = runtime::block_on(stream_status_batch(queries, true));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), error);
  }
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(read_cache_entry("douyu:123"));
}

TEST_F(StreamsWorld, RoomsOfTheWrongShapeAreAnArgumentError) {
  commands::CommandRegistry registry;
  commands::declare_rows(registry, command_rows());
  register_commands(registry);
  const auto* def = registry.find("stream_status_batch");
  ASSERT_TRUE(def && def->bound);
  const std::pair<const char*, const char*> cases[] = {
      {R"([{"platform":"douyu"}])", "missing field `roomId`"},
      {R"([{"platform":"douyu","roomId":5}])", "invalid type: integer `5`, expected a string"},
      {R"(["douyu:1"])", "expected struct StreamQuery"},
  };
  for (const auto& [queries, message] : cases) {
    commands::Args args;
    args.set("queries", commands::json::parse(queries));
    auto r =
        runtime::block_on(def->async(commands::CallContext{"stream_status_batch", "main", nullptr, nullptr}, args));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("invalid args `queries` for command `stream_status_batch`"), std::string::npos)
        << r.error();
    EXPECT_NE(r.error().find(message), std::string::npos) << r.error();
  }
  EXPECT_TRUE(requests().empty());
}

class PreviewWorld : public StreamsWorld {
 protected:
  void SetUp() override {
    StreamsWorld::SetUp();
    sp::testing::reset_douyin_state();
  }
  sp::PreviewStates states{std::make_shared<sp::ResolveCache>(), std::make_shared<sp::PreviewGate>(),
                           std::make_shared<sp::PlaylistPrefetch>()};
  sp::PreviewResponse get(const std::string& path, std::optional<std::string> query = std::nullopt) {
    return runtime::block_on(sp::handle_stream_preview(states, path, std::move(query)));
  }
};

TEST_F(PreviewWorld, DouyuRoomIsSignedResolvedAndProxied) {
  ASSERT_TRUE(sp::stream_preview_begin(states, "douyu", "123"));
  auto playlist = get("/douyu/123/playlist.m3u8", "ignored=1");
  ASSERT_EQ(playlist.status, 200);
  EXPECT_EQ(playlist.content_type, "application/vnd.apple.mpegurl");
  EXPECT_EQ(playlist.body, fixture_bytes("live/123rM_900.m3u8"));
  auto seg = get("/douyu/123/seg0.ts");
  ASSERT_EQ(seg.status, 200);
  EXPECT_EQ(seg.content_type, "video/mp2t");
  EXPECT_TRUE(seg.body == fixture_bytes("live/seg0.ts"));

  auto signs = requests_to("/lapi/live/hlsH5Preview/123");
  ASSERT_FALSE(signs.empty());
  for (const auto& r : signs) {
    std::string rid = r["headers"]["rid"], time = r["headers"]["time"];
    EXPECT_EQ(rid, "123");
    EXPECT_EQ(r["headers"]["auth"], digest::md5_hex(rid + time));
    EXPECT_EQ(r["body"], "rid=123&did=10000000000000000000000000003306");
  }
  // The other room is not admitted; a query on a segment is forwarded as received.
  EXPECT_EQ(get("/douyu/456/playlist.m3u8").status, 403);
  EXPECT_EQ(get("/douyu/123/seg2.ts", "a=1&b=2").status, 200);
  EXPECT_EQ(requests_to("/live/seg2.ts").back()["target"], "/live/seg2.ts?a=1&b=2");
  EXPECT_EQ(get("/douyu/123/seg2.ts", "").status, 400);
  EXPECT_EQ(get("/douyu/123/seg2.ts", "a=%2F").status, 400);

  // A segment that fails once is served after one fresh resolution.
  const auto signs_before = requests_to("/lapi/live/hlsH5Preview/123").size();
  auto retried = get("/douyu/123/seg1.ts");
  EXPECT_EQ(retried.status, 200);
  EXPECT_TRUE(retried.body == fixture_bytes("live/seg1.ts"));
  EXPECT_EQ(requests_to("/lapi/live/hlsH5Preview/123").size(), signs_before + 1);

  ASSERT_TRUE(sp::stream_preview_end(states));
  EXPECT_EQ(get("/douyu/123/seg0.ts").status, 403);
  for (const auto& r : requests()) EXPECT_TRUE(r["tls"].get<bool>());
}

TEST_F(PreviewWorld, DouyinRegistersOneVisitorCookieAndRetriesOnce) {
  EXPECT_EQ(sp::stream_preview_begin(states, "douyin", "7-8").error(), "预览目标不合法");
  EXPECT_FALSE(states.gate->admits("douyin:7-8"));
  auto enters_of = [](const char* room) {
    std::size_t n = 0;
    for (const auto& r : requests_to("/webcast/room/web/enter/"))
      n += r["target"].get<std::string>().find(std::string("web_rid=") + room) != std::string::npos;
    return n;
  };
  // A room that is not live: the visitor cookie is registered once, and the room is asked once a
  // minute at most.
  states.gate->admit("douyin:779");
  EXPECT_EQ(get("/douyin/779/playlist.m3u8").status, 502);
  EXPECT_EQ(get("/douyin/779/playlist.m3u8").status, 502);
  EXPECT_EQ(enters_of("779"), 1u);
  EXPECT_EQ(requests_to("/ttwid/union/register/").size(), 1u);

  // The live room's first answer is not JSON: one fresh cookie, one more try.
  states.gate->admit("douyin:778");
  auto playlist = get("/douyin/778/playlist.m3u8");
  ASSERT_EQ(playlist.status, 200);
  EXPECT_EQ(playlist.body, fixture_bytes("live/dy777.m3u8"));
  EXPECT_EQ(requests_to("/ttwid/union/register/").size(), 2u);
  EXPECT_EQ(enters_of("778"), 2u);
  EXPECT_EQ(requests_to("/webcast/room/web/enter/").back()["headers"]["Cookie"], "ttwid=1%7Cvisitor");
  EXPECT_EQ(get("/douyin/778/seg0.ts", "x=1").status, 400);
  EXPECT_EQ(get("/douyin/778/seg0.ts").status, 200);
}

TEST_F(PreviewWorld, UnsafeOrBrokenUpstreamAnswersGive502AndCacheNothing) {
  const std::pair<std::string, std::string> rooms[] = {
      {"douyu", "124"},     // variant line aimed at 127.0.0.1
      {"douyu", "125"},     // variant line over http
      {"douyu", "126"},     // the platform says the room is not live
      {"bilibili", "556"},  // play address over http
      {"bilibili", "557"},  // an HTML page instead of JSON
  };
  for (const auto& [platform, room] : rooms) {
    SCOPED_TRACE(platform + ":" + room);
    states.gate->admit(platform + ":" + room);
    EXPECT_EQ(get(fmt::format("/{}/{}/playlist.m3u8", platform, room)).status, 502);
    EXPECT_FALSE(states.cache->lookup(platform + ":" + room, 0));
  }
  EXPECT_TRUE(requests_to("/live/123rM_900.m3u8").empty());

  // A segment announced at 30 MiB is refused before it is read, on both attempts.
  states.gate->admit("bilibili:555");
  world_->control("/_fw/set?path=/live/seg2.ts&fw_size=31457280");
  EXPECT_EQ(get("/bilibili/555/seg2.ts").status, 502);
  EXPECT_EQ(get("/bilibili/555/seg0.ts").status, 200);
}

}  // namespace
}  // namespace varo::streams
