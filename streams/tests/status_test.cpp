// The readings of the platforms' answers, the helpers behind them, the cache files and the
// preview's path and address rules: pure functions and files, no network.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/test_seams.hpp"
#include "core/testing/log_lines.hpp"
#include "streams/cache.hpp"
#include "streams/preview.hpp"
#include "streams/status.hpp"
#include "streams/status_fetch.hpp"

namespace varo::streams {
namespace {

namespace fs = std::filesystem;
namespace sp = stream_preview;

struct BodyCase {
  const char* platform;
  const char* body;
  const char* state;
  const char* reason;  // null: no reason expected
  bool deterministic;
};

TEST(InterpretStatusBody, DecidesStateAndReasonPerPlatform) {
  const BodyCase cases[] = {
      {"Twitch", "{}", "unknown", "该平台暂未提供可公开访问的开播状态接口", false},
      {"twitch", "<html>", "unknown", "Twitch 返回的不是 JSON（可能被风控拦截）", false},
      {"twitch", R"({"errors":[]})", "unknown", "Twitch 接口错误：未知错误", false},
      {"twitch", R"({"errors":null,"data":{"user":null}})", "unknown", "Twitch 未找到该频道，请检查频道名", true},
      {"twitch", R"({"data":{}})", "unknown", "Twitch 响应缺少 data.user 字段", false},
      {"twitch", R"({"data":{"user":{"displayName":"a"}}})", "unknown", "Twitch 响应缺少 stream 字段", false},
      {"twitch", R"({"data":{"user":{"stream":3}}})", "unknown", "Twitch 返回的 stream 字段形态异常", false},
      {"bilibili", R"({"code":-352})", "unknown", "B站风控拦截，本次不给结论", false},
      {"bilibili", R"({"code":1})", "unknown", "B站未找到该房间（错误码 1）", true},
      {"bilibili", R"({"code":"7","msg":"x"})", "unknown", "B站接口返回 code=7：x", false},
      {"bilibili", R"({"code":0,"data":{"live_status":9}})", "unknown", "B站返回未知直播状态 9", false},
      {"bilibili", R"({"code":0,"data":{"live_status":0,"online":5}})", "offline", nullptr, false},
      {"douyu", R"({"error":101,"msg":"   "})", "unknown", "斗鱼：房间未找到", true},
      {"douyu", R"({"error":0,"data":{"room_status":"2"}})", "offline", nullptr, false},
      {"douyu", " \n ", "unknown", "斗鱼返回的不是 JSON（可能被风控拦截）", false},
      {"huya", R"({"status":"200","data":{"realLiveStatus":" on "}})", "live", nullptr, false},
      {"huya", R"({})", "unknown", "虎牙接口返回 status=None", false},
      {"huya", R"({"status":500})", "unknown", "虎牙接口返回 status=Some(500)", false},
      {"huya", R"({"status":422})", "unknown", "虎牙：房间不存在或已注销，请检查链接", true},
      {"douyin", "  ", "unknown", "抖音返回空响应（会话 Cookie 未生效）", false},
      {"douyin", R"({"status_code":4001038})", "unknown", "抖音：房间不存在或内容不可见，请检查链接", true},
      {"douyin", R"({"status_code":0,"data":{"room_status":0,"data":[{"status":2,"stream_url":null}]}})", "live",
       nullptr, false},
      {"douyin", R"({"status_code":0,"data":{"room_status":0,"data":[{"status":2,"title":"t"}]}})", "unknown",
       "抖音返回的开播字段互相矛盾，本次不给结论", false},
      {"douyin", R"({"status_code":0,"data":{"room_status":2,"data":[{"status":4}]}})", "offline", nullptr, false},
      {"douyin", R"({"status_code":0,"data":{"room_status":0,"data":[{"status":4}]}})", "unknown",
       "抖音返回的开播字段互相矛盾，本次不给结论", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + " " + c.body);
    auto r = interpret_status_body(c.platform, "k", c.body);
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.reason, c.reason ? std::optional<std::string>(c.reason) : std::nullopt);
    EXPECT_EQ(r.deterministic, c.deterministic);
    if (r.state != "live") {
      EXPECT_FALSE(r.viewers);
    }
  }
}

TEST(InterpretStatusBody, FillsMembersOfLiveAnswers) {
  auto t = interpret_status_body(
      "twitch", "k",
      R"({"data":{"user":{"displayName":"D","profileImageURL":"http://a/p.png","stream":{"title":"ranked","viewersCount":"12",
          "game":{"displayName":"Varo"},"previewImageURL":"http://c/{width}x{height}.jpg"}}}})");
  EXPECT_EQ(t.title, "ranked·Varo");
  EXPECT_EQ(t.avatar, "https://a/p.png");
  EXPECT_EQ(t.cover, "https://c/440x248.jpg");
  EXPECT_EQ(t.viewers, 12u);
  auto b = interpret_status_body("bilibili", "k", R"({"code":0,"data":{"live_status":2,"online":7,"title":"x"}})");
  EXPECT_EQ(b.state, "live");
  EXPECT_EQ(b.replay, true);
  EXPECT_EQ(b.viewers, 7u);
  auto d = interpret_status_body(
      "douyin", "k",
      R"({"status_code":0,"data":{"room_status":0,"user":{"nickname":"N"},"data":[{"status":2,"stream_url":{},"user_count_str":"10w+"}]}})");
  EXPECT_EQ(d.viewers, 100000u);
  EXPECT_EQ(d.anchor, "N");
  // The page's form: fixed order, nothing absent written, no `deterministic`.
  EXPECT_EQ(to_ui_json(d).dump().substr(0, 40), R"({"key":"k","state":"live","anchor":"N",")");
  EXPECT_FALSE(to_ui_json(d).contains("deterministic"));
}

TEST(MemberHelpers, ReadCountsTimesAndReasons) {
  using J = json;
  J neg = -1, frac = 1.5, txt = "123";
  EXPECT_FALSE(lenient_int(&frac));
  EXPECT_EQ(lenient_int(&txt), 123);
  EXPECT_EQ(lenient_int(&neg), -1);
  EXPECT_EQ(parse_viewer_text("1.2万"), 12000u);
  EXPECT_EQ(parse_viewer_text("3.5W"), 35000u);
  EXPECT_EQ(parse_viewer_text("999+"), 999u);
  EXPECT_FALSE(parse_viewer_text("1,234"));
  EXPECT_FALSE(parse_viewer_text("万"));
  // 30 February is not checked against the month: it lands on 1 March.
  EXPECT_EQ(parse_china_datetime("2024-02-30 10:00:00"), 1709258400000);
  EXPECT_FALSE(parse_china_datetime("2019-12-31 23:59:59"));
  EXPECT_FALSE(parse_china_datetime("2024-02-01 10:00"));
  std::string r161(161, 'x');
  EXPECT_EQ(clip_reason(r161, 160), std::string(160, 'x') + "…");
  EXPECT_EQ(clip_reason(std::string(160, 'x'), 160), std::string(160, 'x'));
  EXPECT_EQ(network_failure_reason("代理(http://u:p@127.0.0.1:7890)：连接失败（共尝试 2 条通道均失败）；请检查"),
            "代理通道：连接失败");
  EXPECT_EQ(network_failure_reason("直连：连接失败（x）"), "直连：连接失败");
  EXPECT_EQ(network_failure_reason("  ；x"), "网络请求失败");
}

TEST(StoredForm, RoundTripsAndRefusesIncompleteRecords) {
  auto r = unknown_result("douyu:1", "gone");
  r.deterministic = true;
  auto back = from_stored_json(to_stored_json(r));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->deterministic);
  json no_flag = to_ui_json(r);
  EXPECT_FALSE(from_stored_json(no_flag)->deterministic);
  no_flag.erase("fromCache");
  EXPECT_FALSE(from_stored_json(no_flag));
}

class CacheFiles : public ::testing::Test {
 protected:
  fs::path folder() { return cache_file_path("x:y")->parent_path(); }
  void write(const std::string& key, const std::string& text) { std::ofstream(*cache_file_path(key)) << text; }
};

// An answer that cannot be written (a key too long for a file name) is said in the log once,
// however often the status is fetched after.
TEST_F(CacheFiles, AFailedWriteIsLoggedOnce) {
  const std::string too_long = "douyu:" + std::string(300, '4');
  const auto before = varo::testing::main_log_count("直播状态缓存写入失败");
  for (int i = 0; i < 3; ++i) write_cache_entry(live_result(too_long));
  EXPECT_FALSE(read_cache_entry(too_long));
  EXPECT_EQ(varo::testing::main_log_count("直播状态缓存写入失败") - before, 1u);
}

TEST_F(CacheFiles, StoresConclusiveAnswersOnlyAndReadsStrictly) {
  EXPECT_EQ(cache_file_name("douyu:9999"), "douyu_9999.json");
  EXPECT_EQ(cache_file_name("a:中.b"), "a__.b.json");
  auto live = live_result("douyu:9999");
  write_cache_entry(live);
  auto entry = read_cache_entry("douyu:9999");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->result.state, "live");
  EXPECT_LE(test_seams::unix_secs() - entry->fetched_at, 1u);  // the second may turn between write and read
  // A transient failure leaves the last conclusive answer; a definite not-found replaces it.
  write_cache_entry(unknown_result("douyu:9999", "网络"));
  EXPECT_EQ(read_cache_entry("douyu:9999")->result.state, "live");
  auto gone = unknown_result("douyu:9999", "gone");
  gone.deterministic = true;
  write_cache_entry(gone);
  EXPECT_EQ(read_cache_entry("douyu:9999")->result.state, "unknown");
  for (const auto& entry : fs::directory_iterator(folder()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();

  const std::string result = to_stored_json(live).dump();
  const std::pair<std::string, bool> files[] = {
      {"  ", false},
      {R"({"result":)" + result + "}", false},
      {R"({"fetched_at":-1,"result":)" + result + "}", false},
      {R"({"fetched_at":1,"result":)" + result + "} x", false},
      {R"({"fetched_at":1,"fetched_at":2,"result":)" + result + "}", false},
      {R"( {"fetched_at":1,"extra":[1],"result":)" + result + "}\n", true},
  };
  for (const auto& [text, usable] : files) {
    SCOPED_TRACE(text);
    write("bilibili:1", text);
    EXPECT_EQ(read_cache_entry("bilibili:1").has_value(), usable);
  }
}

TEST(PreviewPaths, AcceptOnlyThePlaylistAndSafeSegmentNames) {
  EXPECT_TRUE(sp::parse_preview_path("/douyu/123/playlist.m3u8"));
  auto seg = sp::parse_preview_path("/bilibili/a_1/" + std::string(200, 's') + ".ts");
  ASSERT_TRUE(seg);
  EXPECT_EQ(seg->segment->size(), 200u);
  for (std::string bad :
       {"/douyu/123/" + std::string(201, 's') + ".ts", std::string("/twitch/1/playlist.m3u8"),
        std::string("/Douyu/1/playlist.m3u8"), std::string("/douyu/1%32/playlist.m3u8"),
        std::string("/douyu/1/a..b.ts"), std::string("/douyu/1/a/b.ts"), std::string("/douyu/1/index.m3u8"),
        "/douyu/" + std::string(33, '1') + "/playlist.m3u8", std::string("/douyu/a-b/playlist.m3u8")})
    EXPECT_FALSE(sp::parse_preview_path(bad)) << bad;
  EXPECT_TRUE(sp::valid_segment_query("a=1&b=x_y.z"));
  EXPECT_FALSE(sp::valid_segment_query(""));
  EXPECT_FALSE(sp::valid_segment_query("a=%2F"));
  EXPECT_FALSE(sp::valid_segment_query("a=../x"));
}

TEST(PreviewAnswers, CarryNoStoreAndLeaveTheAllowedOriginToTheProgram) {
  // A "*" here would win over the program's own origin, which the window adds only when absent.
  auto denied = sp::to_scheme_response({403, "", ""});
  EXPECT_EQ(denied.status, 403);
  EXPECT_TRUE(denied.body.empty());
  EXPECT_EQ(denied.headers, (std::map<std::string, std::string>{{"Cache-Control", "no-store"}}));
  auto playlist = sp::to_scheme_response({200, "application/vnd.apple.mpegurl", "#EXTM3U\n"});
  EXPECT_EQ(playlist.mime, "application/vnd.apple.mpegurl");
  EXPECT_FALSE(playlist.headers.contains("Access-Control-Allow-Origin"));
}

TEST(PreviewAddresses, BaseExpiryAndQualityChoice) {
  // The directory ends before the query, even when the query holds a '/'.
  EXPECT_EQ(sp::url_base("https://h/a/b.m3u8?sig=x/y"), "https://h/a/");
  EXPECT_FALSE(sp::url_base("nothing"));
  EXPECT_EQ(sp::parse_tx_time("u?txTime=1A2b&x"), 0x1A2Bu);
  EXPECT_FALSE(sp::parse_tx_time("u?txTime=zz"));
  EXPECT_EQ(sp::parse_expire("u?expire=123&x"), 123u);
  EXPECT_EQ(sp::pick_douyin_hls_url(json::parse(R"({"FULL_HD1":"a","SD2":"b"})")), "b");
  EXPECT_EQ(sp::pick_douyin_hls_url(json::parse(R"({"SD1":5,"HD1":"c"})")), "c");
  EXPECT_EQ(sp::pick_douyin_hls_url(json::parse(R"({"ZZ":"z","AA":"a"})")), "a");
  EXPECT_FALSE(sp::pick_douyin_hls_url(json::parse(R"({"SD1":null})")));
}

TEST(PreviewStates, GatePrefetchAndBoundedResolveCache) {
  sp::PreviewGate gate;
  gate.admit("douyu:1");
  gate.admit("douyu:2");
  EXPECT_FALSE(gate.admits("douyu:1"));
  EXPECT_TRUE(gate.admits("douyu:2"));
  gate.clear();
  EXPECT_FALSE(gate.admits("douyu:2"));

  sp::PlaylistPrefetch prefetch;
  prefetch.put("k", "body");
  test_seams::advance_clocks(std::chrono::milliseconds(3500));  // younger than 4 s, with room for a slow machine
  EXPECT_EQ(prefetch.take_fresh("k"), "body");
  EXPECT_FALSE(prefetch.take_fresh("k"));
  prefetch.put("k", "body");
  test_seams::advance_clocks(std::chrono::milliseconds(4000));
  EXPECT_FALSE(prefetch.take_fresh("k"));

  sp::ResolveCache cache;
  for (int i = 0; i < 70; ++i) cache.store("douyu:" + std::to_string(i), {"u", "b", 100});
  EXPECT_EQ(cache.size(), sp::kTableLimit);
  EXPECT_FALSE(cache.lookup("douyu:0", 1));
  EXPECT_TRUE(cache.lookup("douyu:69", 99));
  EXPECT_FALSE(cache.lookup("douyu:69", 100));
  test_seams::set_clock_offsets({}, {});
}

}  // namespace
}  // namespace varo::streams
