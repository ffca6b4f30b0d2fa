// A share's public link end to end, with a stand-in capture helper, stand-in viewer peers and the
// stand-in tunnel program: the link comes up and serves viewers (a browser over TLS, signalling
// over the relay), a failing tunnel ends in "failed" and a retry brings it up, rotating changes the
// address and takes the old one down, and a stopped share's link is reused by the next share
// within the reuse window and ends after it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "media/tests/test_support.hpp"
#include "share/publishing/stand_in_peer.hpp"
#include "share/session/session_commands.hpp"
#include "share/tests/ws_client.hpp"
#include "tools/fakeworld/fixture.hpp"

using namespace varo;
using namespace varo::share;
using namespace std::chrono_literals;
namespace ts = varo::share::testsupport;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

const std::string kProbe =
    R"({"protocol":7,"platform":"linux","platformBuild":"x","videoCapture":true,"systemAudio":true,)"
    R"("processAudio":true,"softwareVP8":true,"adapters":[]})";

// Builds what SetUp writes to out.bin: one state record, then 300 frame records. The 1280x720 at
// 30 fps in the state record matches the size on the frames and the 720p, 30 fps that request()
// asks for, so change them together.
std::string stream_bytes() {
  std::string out =
      media::testsupport::record(3, 0, 0, 0, 0, 0, 0,
                                 R"({"state":"active","width":1280,"height":720,"fps":30,"hardwareOnly":false,)"
                                 R"("outputs":[{"width":1280,"height":720,"fps":30,"bitrate":4000000}]})");
  // Every tenth frame is a key frame, starting with the first: 0, 10, up to 290, which makes 30 of
  // the 300.
  for (int i = 0; i < 300; ++i) {
    bool key = i % 10 == 0;
    // The lengths 12 and 5 must be given, because both literals begin with a zero byte and a plain
    // C string conversion would stop there and give an empty frame. The key frame holds two NAL
    // units, an SPS (0x67) and an IDR slice (0x65); the other is a single non-IDR slice (0x41).
    auto frame = key ? std::string("\0\0\0\x01\x67\x42\0\0\0\x01\x65\x88", 12) : std::string("\0\0\x01\x41\x9a", 5);
    // Start times step by the frame length, so there is no gap or overlap: frame 2 starts at
    // 666666, lasts 333333, and frame 3 starts at 999999.
    out += media::testsupport::record(2, key ? 1 : 0, 0, i * 333333ull, 333333, 1280, 720, frame);
  }
  return out;
}

// The room and token here come back in the invite as /r/pub-1?k=Code_9, which the tests spell out,
// so they must change together. No port is asked for; tests read the one in use from the status.
json request(bool public_link = true) {
  json r = json::parse(R"({"kind":"display","sourceId":"0","resolution":"720p","fps":30,"bitrate":4000000,
      "preference":"balanced","codec":"h264","videoSource":"sidecar","bindAddress":"127.0.0.1","room":"pub-1",
      "token":"Code_9"})");
  r["publicLink"] = public_link;
  return r;
}

// The env entries are declared after the directories, so they are destroyed before the directories
// their values point into. A deque lets entries be added, here and later in a test, without moving
// those already held.
struct PublicLink : ::testing::Test {
  media::testsupport::TempDir dir, state, certs;
  std::deque<media::testsupport::ScopedEnv> env;

  void SetUp() override {
    runtime::start(4, 4);
    set_viewer_peer_factory(stand_in::make_factory());
    auto helper = media::testsupport::install_fake(dir.path, "lumo-capture", "wait-q");
    media::testsupport::write_file(dir / "probe.out", kProbe);
    media::testsupport::write_file(dir / "out.bin", stream_bytes());
    // The certificate's name has to cover the domain set in VARO_TEST_TUNNEL_DOMAIN below, since
    // the addresses under test end in .tunnel.test.
    fakeworld::make_test_ca(certs.path, {"*.tunnel.test"});
    static const std::string pin = *digest::sha256_file(FAKE_TUNNEL_BIN);
    for (auto [k, v] : std::initializer_list<std::pair<const char*, std::string>>{
             {"VARO_SHARE_CAPTURE_EXE", helper.string()},
             {"VARO_SHARE_TUNNEL_EXE", FAKE_TUNNEL_BIN},
             {"VARO_SHARE_TUNNEL_SHA256", pin},
             {"VARO_TEST_TUNNEL_DOMAIN", "tunnel.test"},
             {"VARO_TEST_TUNNEL_ATTEMPT_SECS", "10"},  // generous for a start on a loaded machine
             {"FAKE_TUNNEL_STATE_DIR", state.path.string()},
             {"FAKE_TUNNEL_CONTROL", (dir / "tunnel-mode.txt").string()},
             {"FAKE_TUNNEL_CERT", (certs.path / "server.pem").string()},
             {"FAKE_TUNNEL_KEY", (certs.path / "server.key").string()},
             {"VARO_TEST_HOST_MAP", "varotoolkit.com=127.0.0.1:9,github.com=127.0.0.1:9"}})
      env.emplace_back(k, v);
    mode("ok");
  }
  void TearDown() override {
    (void)runtime::block_on(commands::share_stop());
    // Must follow the stop: stopping a share leaves its tunnel parked for reuse, and a parked one
    // could otherwise carry over into the next test.
    commands::end_resident_tunnel();
    set_viewer_peer_factory(nullptr);
  }
  void mode(const std::string& m) { media::testsupport::write_file(dir / "tunnel-mode.txt", m + "\n"); }
  json status() { return json::parse(commands::share_status().dump()); }
  // Returns as soon as the state is no longer "starting", which includes "failed", so callers
  // check the state themselves. After 20 s it records a failure and still returns the current
  // status.
  json ready() {
    EXPECT_TRUE(media::testsupport::eventually([&] { return status()["publicState"] != "starting"; }, 20000));
    return status();
  }
  // The stand-in run that serves an address.
  json tunnel_of(const std::string& address) {
    // Looks through the run records in the state directory and gives null when none has this
    // address. The record supplies the pid, host and ports the tests use.
    for (auto& e : fs::directory_iterator(state.path))
      if (e.path().extension() == ".json") {
        auto j = json::parse(media::testsupport::read_file(e.path()));
        if (j["address"] == address) return j;
      }
    return nullptr;
  }
  // Counts runs started so far, not live processes: a run that exited early or has since ended
  // still counts.
  std::size_t tunnel_runs() {
    std::size_t n = 0;
    for (auto& e : fs::directory_iterator(state.path)) n += e.path().extension() == ".json";
    return n;
  }
  static std::string via(const json& t, const std::string& path) {
    return fakeworld::raw_get(static_cast<std::uint16_t>(t["http_port"].get<int>()), path, t["host"]);
  }
};

TEST_F(PublicLink, ComesUpAndServesViewersAtItsAddress) {
  auto started = runtime::block_on(commands::share_start(request()));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ((*started)["publicState"], "starting");
  auto s = ready();
  ASSERT_EQ(s["publicState"], "ready") << s.dump();
  const std::string address = s["publicOrigin"];
  EXPECT_TRUE(address.starts_with("https://") && address.ends_with(".tunnel.test")) << address;
  EXPECT_EQ(s["inviteUrl"], address + "/r/pub-1?k=Code_9");
  auto t = tunnel_of(address);
  ASSERT_FALSE(t.is_null());
  EXPECT_EQ(t["origin"], fmt::format("http://127.0.0.1:{}", s["port"].get<int>()));

  // The viewer page and signalling through the relay, as the browser of a viewer on the internet
  // reaches them.
  const auto page = via(t, "/r/pub-1?k=Code_9");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK")) << page.substr(0, 200);
  EXPECT_NE(page.find("屏幕共享 · 房间 pub-1"), std::string::npos);
  EXPECT_TRUE(via(t, "/r/pub-1?k=wrong").starts_with("HTTP/1.1 403"));
  {
    ts::WsClient viewer(static_cast<std::uint16_t>(t["http_port"].get<int>()), "/ws?k=Code_9", t["host"]);
    EXPECT_EQ(viewer.ask(R"({"type":"ping"})"), R"({"type":"pong"})");
    EXPECT_NE(viewer.ask(R"({"type":"offer","sdp":"v=0\r\n"})").find(R"("type":"answer")"), std::string::npos);
    // The viewer that signalled through the relay is one of the session's viewers.
    EXPECT_TRUE(media::testsupport::eventually([&] { return status()["viewers"].get<int>() == 1; }, 10000));
  }

  // A browser at the https address (the stand-in's TLS side, trusted by its key) gets the page.
  auto dom = fakeworld::browser_page(s["inviteUrl"], t["host"], static_cast<std::uint16_t>(t["https_port"].get<int>()),
                                     certs.path / "server.pem");
  if (dom) {
    EXPECT_NE(dom->find("屏幕共享 · 房间 pub-1"), std::string::npos) << *dom;
  }
  EXPECT_EQ(
      media::testsupport::log_count("[share] 公网快速链接就绪：[隧道地址已脱敏]（Cloudflare 侧地址生效约需 1 分钟）"),
      1u);
  EXPECT_EQ(media::testsupport::log_count(t["host"].get<std::string>()), 0u) << "the address never reaches the log";
  // The code was part of the requests made above as well as of the invite, so this covers request
  // handling too.
  EXPECT_EQ(media::testsupport::log_count("Code_9"), 0u);
}

TEST_F(PublicLink, FailsAfterThreeAttemptsThenRetryAndRotate) {
  mode("exit-early");
  ASSERT_TRUE(runtime::block_on(commands::share_start(request())));
  auto s = ready();
  EXPECT_EQ(s["publicState"], "failed");
  EXPECT_EQ(
      s["publicError"],
      "隧道进程提前退出（exit code: 1）\n详情：failed to request quick Tunnel: Post \"https://api.tunnel.test/tunnel\": "
      "EOF\n（已自动重试 2 次）");
  // One first attempt plus the two automatic retries named in the error text.
  EXPECT_EQ(tunnel_runs(), 3u);
  // With no public address, the invite falls back to the LAN one.
  EXPECT_EQ(s["inviteUrl"], s["lanInviteUrl"]);
  EXPECT_EQ(media::testsupport::log_count("公网快速链接未能建立：隧道进程提前退出"), 1u);

  mode("ok");
  auto retried = commands::share_retry_public_link();
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ((*retried)["publicState"], "starting");
  // Called straight after the accepted retry, while that attempt is still starting. A retry is
  // accepted from "failed" and refused in both "starting" and "ready".
  EXPECT_EQ(commands::share_retry_public_link().error(), "公网链接正在准备中，请稍候");
  s = ready();
  ASSERT_EQ(s["publicState"], "ready") << s.dump();
  EXPECT_EQ(commands::share_retry_public_link().error(), "公网链接已就绪，无需重试");
  const std::string first = s["publicOrigin"];
  // Taken before rotating, because the pid and port of the old run are needed afterwards to show
  // that it has ended.
  const auto old = tunnel_of(first);
  EXPECT_TRUE(via(old, "/healthz").starts_with("HTTP/1.1 200"));

  auto rotated = runtime::block_on(commands::share_rotate_public_link());
  ASSERT_TRUE(rotated) << rotated.error();
  EXPECT_EQ((*rotated)["publicState"], "starting");
  // The old address is withdrawn at once, so nobody is handed a dead link while the new one
  // starts.
  EXPECT_TRUE((*rotated)["publicOrigin"].is_null());
  s = ready();
  ASSERT_EQ(s["publicState"], "ready");
  EXPECT_NE(s["publicOrigin"], first);
  EXPECT_EQ(s["inviteUrl"], s["publicOrigin"].get<std::string>() + "/r/pub-1?k=Code_9");
  EXPECT_FALSE(process::alive(old["pid"].get<int>())) << "the old address's tunnel is gone";
  EXPECT_EQ(via(old, "/healthz"), "") << "the old address no longer answers";
  EXPECT_TRUE(via(tunnel_of(s["publicOrigin"]), "/healthz").starts_with("HTTP/1.1 200"));
}

TEST_F(PublicLink, StopAndStartWithinTheWindowReusesTheLink) {
  // Shortens the reuse window to 4 s and has to be set before the share starts. The wait for the
  // 503 below uses up part of that window.
  env.emplace_back("VARO_TEST_TUNNEL_PARK_SECS", "4");
  ASSERT_TRUE(runtime::block_on(commands::share_start(request())));
  auto s = ready();
  ASSERT_EQ(s["publicState"], "ready");
  const std::string address = s["publicOrigin"];
  const int port = s["port"];
  auto t = tunnel_of(address);
  (void)runtime::block_on(commands::share_stop());
  // Parked: the process lives on and its port is held, so the address answers 503.
  EXPECT_TRUE(process::alive(t["pid"].get<int>()));
  EXPECT_TRUE(
      media::testsupport::eventually([&] { return via(t, "/r/pub-1?k=Code_9").starts_with("HTTP/1.1 503"); }, 10000));

  auto again = runtime::block_on(commands::share_start(request()));
  ASSERT_TRUE(again) << again.error();
  // Ready in the start's own reply, where a fresh tunnel would report "starting".
  EXPECT_EQ((*again)["publicState"], "ready");
  EXPECT_EQ((*again)["publicOrigin"], address);
  // The port has to stay the same, since the running tunnel keeps forwarding to the origin it was
  // started with.
  EXPECT_EQ((*again)["port"], port);
  // The ten minutes are part of the message's wording and do not follow the 4 s set above.
  EXPECT_EQ(media::testsupport::log_count("[share] 已复用上一次共享的公网链接（驻留 10 分钟内），地址不变"), 1u);
  EXPECT_TRUE(via(t, "/r/pub-1?k=Code_9").starts_with("HTTP/1.1 200"));
  EXPECT_EQ(tunnel_runs(), 1u);

  // After the window nobody took it: the tunnel ends, and the next share gets a new address.
  (void)runtime::block_on(commands::share_stop());
  // The 15 s limit leaves ample room beyond the 4 s window.
  EXPECT_TRUE(media::testsupport::eventually([&] { return !process::alive(t["pid"].get<int>()); }, 15000));
  ASSERT_TRUE(runtime::block_on(commands::share_start(request())));
  s = ready();
  EXPECT_NE(s["publicOrigin"], address);
  EXPECT_EQ(tunnel_runs(), 2u);
}

TEST_F(PublicLink, WithoutAPublicLinkRetryAndRotateRefuse) {
  ASSERT_TRUE(runtime::block_on(commands::share_start(request(false))));
  EXPECT_EQ(status()["publicState"], "off");
  const std::string off = "本次共享开始时没有开启「公网快速链接」：请停止共享，勾选它后重新开始";
  EXPECT_EQ(commands::share_retry_public_link().error(), off);
  EXPECT_EQ(runtime::block_on(commands::share_rotate_public_link()).error(), off);
  (void)runtime::block_on(commands::share_stop());
  // With no share running the refusal differs from the one for a share started without the link.
  EXPECT_EQ(commands::share_retry_public_link().error(), "当前没有进行中的共享");
  EXPECT_EQ(tunnel_runs(), 0u);
}

}  // namespace
