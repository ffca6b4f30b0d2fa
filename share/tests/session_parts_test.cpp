// Pieces of the session that decide on their own: which window the own capture takes, which
// capture path a request gets and why, and which viewers the upkeep removes.
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "media/tests/test_support.hpp"
#include "share/publishing/publisher.hpp"
#include "share/session/capture_path.hpp"
#include "share/session/sent_video.hpp"
#include "share/session/session.hpp"
#include "share/session/watchdogs.hpp"

using namespace varo;
using namespace varo::share;
using namespace std::chrono_literals;
namespace ts = varo::media::testsupport;

namespace {

struct FakeWindows final : WindowList {
  std::vector<std::pair<std::uint32_t, WindowCandidate>> windows;  // owner pid, window
  bool visible_window_of(std::uint64_t handle, std::uint32_t pid) override {
    for (auto& [owner, w] : windows)
      if (w.handle == handle) return owner == pid;
    return false;
  }
  std::vector<WindowCandidate> titled_windows_of(std::uint32_t pid) override {
    std::vector<WindowCandidate> out;
    for (auto& [owner, w] : windows)
      if (pid == 0 || owner == pid) out.push_back(w);
    return out;
  }
  bool minimised(std::uint64_t) override { return false; }
};

TEST(CaptureWindow, StoredWindowOrTheLargestLaterOneWins) {
  FakeWindows list;
  list.windows = {{7, {10, "Game - menu", 800, 600}},
                  {7, {11, "Game - match", 1920, 1080}},
                  {7, {12, "Game - chat", 1920, 1080}},
                  {8, {13, "Other", 3000, 3000}}};
  EXPECT_EQ(find_capture_window(list, 10, 7, "")->handle, 10u);  // the stored window still is the process's
  EXPECT_EQ(find_capture_window(list, 13, 7, "")->handle, 12u);  // another process's: enumeration, later tie
  EXPECT_EQ(find_capture_window(list, 0, 7, "menu")->handle, 10u);
  EXPECT_EQ(find_capture_window(list, 0, 7, "Match"), std::nullopt);  // the title test is case-sensitive
  EXPECT_EQ(find_capture_window(list, 0, 9, ""), std::nullopt);
}

struct CapturePath : ::testing::Test {
  FakeWindows list;
  void SetUp() override { set_window_list_for_tests(&list); }
  void TearDown() override { set_window_list_for_tests(nullptr); }
  VideoCaptureConfig window_config() {
    VideoCaptureConfig c;
    c.window = true;
    c.sourceId = 99;
    c.pid = 5;
    c.creationTime = 1;
    c.source = {1280, 720, 30, 4'000'000};
    return c;
  }
};

TEST_F(CapturePath, ForcedOwnCaptureNamesWhatIsMissing) {
  ShareCaptureOptions o;
  o.video_source = VideoSourceMode::Self;
  o.source_title = "Game";
  auto r = choose_capture_path(o, "/nonexistent/lumo-capture", window_config());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "强制自研采集：没找到要采集的窗口（进程 5 · 标题「Game」）");
  list.windows = {{5, {99, "Game", 640, 480}}};
  ts::ScopedEnv no_encoder("VARO_SHARE_FFMPEG_EXE", "/nonexistent/ffmpeg");
  r = choose_capture_path(o, "/nonexistent/lumo-capture", window_config());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "强制自研采集，但编码组件未安装：请先在「屏幕共享」里点「下载编码组件」");
}

TEST_F(CapturePath, SidecarFallbackExplainsItself) {
  ShareCaptureOptions o;
  o.source_title = "Game";
  // The log is shared by the whole test program: each line is counted from before its step.
  auto logged_once = [](const std::string& line, auto&& step) {
    const auto before = ts::log_count(line);
    step();
    return ts::eventually([&] { return ts::log_count(line) == before + 1; });
  };
  // Automatic, no window found: the sidecar is started (here it fails to start) with the note.
  EXPECT_TRUE(logged_once("本次用侧车采集：没找到要采集的窗口（进程 5 · 标题「Game」），已改用侧车采集", [&] {
    auto r = choose_capture_path(o, "/nonexistent/lumo-capture", window_config());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("启动采集组件失败：")) << r.error();
  }));
  list.windows = {{5, {99, "Game", 640, 480}}};
  o.video_source = VideoSourceMode::Sidecar;
  EXPECT_TRUE(logged_once("本次用侧车采集：用户显式选择侧车",
                          [&] { (void)choose_capture_path(o, "/nonexistent/lumo-capture", window_config()); }));
  o.video_source = VideoSourceMode::Auto;
  ts::ScopedEnv no_encoder("VARO_SHARE_FFMPEG_EXE", "/nonexistent/ffmpeg");
  EXPECT_TRUE(logged_once("本次用侧车采集：编码组件未安装，本次用侧车采集：装好后可用硬件编码并降低 CPU",
                          [&] { (void)choose_capture_path(o, "/nonexistent/lumo-capture", window_config()); }));
}

TEST(VideoSourceText, TrimmedAndLowerCased) {
  EXPECT_EQ(parse_video_source(" Self-Capture "), VideoSourceMode::Self);
  EXPECT_EQ(parse_video_source("SELFCAPTURE"), VideoSourceMode::Self);
  EXPECT_EQ(parse_video_source("sidecar"), VideoSourceMode::Sidecar);
  EXPECT_EQ(parse_video_source(""), VideoSourceMode::Auto);
  EXPECT_EQ(parse_video_source("side car"), VideoSourceMode::Auto);
}

TEST(ViewerUpkeep, OnlyViewersWithTheirConnectionUpAreWatching) {
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    bool connected, closed;
    std::optional<std::chrono::steady_clock::time_point> since;
    bool poisoned, watching;
  } cases[] = {
      {false, false, std::nullopt, false, false},  // still negotiating
      {true, false, std::nullopt, false, true},
      {true, false, now - 2s, false, false},     // dropped, perhaps coming back
      {true, true, std::nullopt, false, false},  // ended, waiting for the upkeep
      {true, false, std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    ShareViewer v;
    v.connected->store(c.connected);
    v.closed->store(c.closed);
    v.disconnected_since->set(c.since);
    if (c.poisoned) v.disconnected_since->poison();
    EXPECT_EQ(viewer_watching(v), c.watching) << c.connected << c.closed << c.since.has_value() << c.poisoned;
  }
}

TEST(ViewerUpkeep, RemovesClosedAndLongDisconnectedViewers) {
  runtime::start(2, 2);
  auto st = std::make_shared<SharePublisherState>(SharePublisherState::Init{});
  const auto now = std::chrono::steady_clock::now();
  auto add = [&](std::uint64_t id, bool closed, std::optional<std::chrono::steady_clock::time_point> since) {
    auto v = std::make_shared<ShareViewer>();
    v->id = id;
    v->closed->store(closed);
    v->disconnected_since->set(since);
    auto [tx, rx] = async::make_channel<PacedFrame>(kVideoWriterCapacity);
    st->viewers.with([&](auto& m) { m[id] = v; });
    st->video_writers.with([&](auto& m) { m[id] = tx; });
    return v;
  };
  add(1, true, std::nullopt);
  add(2, false, now - 31s);
  add(3, false, now - 29s);
  add(4, false, std::nullopt);
  add(5, false, now + 10s);  // a time in the future counts as none elapsed
  auto poisoned = add(6, false, now - 60s);
  poisoned->disconnected_since->poison();
  EXPECT_EQ(connected_viewer_count(*st), 6u);
  runtime::block_on(prune_viewers(st));
  std::vector<std::uint64_t> left;
  st->viewers.with([&](auto& m) {
    for (auto& [id, v] : m) left.push_back(id);
  });
  EXPECT_EQ(left, (std::vector<std::uint64_t>{3, 4, 5, 6}));
  EXPECT_EQ(st->video_writers.get()->size(), 4u);
  st->viewers.poison();
  EXPECT_EQ(connected_viewer_count(*st), 0u);
}

// A viewer that never connected leaves at the bound from its offer, or once its socket ended; one
// that connected stays for the rules of connected viewers.
TEST(ViewerUpkeep, ViewersThatNeverConnectLeaveAtTheBoundOrWithTheirSocket) {
  runtime::start(2, 2);
  auto st = std::make_shared<SharePublisherState>(SharePublisherState::Init{});
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    std::uint64_t id;
    bool connected, socket_ended;
    std::chrono::seconds offered_ago;
    bool stays;
  } cases[] = {
      {1, false, false, 5s, true},    // still joining
      {2, false, false, 31s, false},  // never connected within the bound
      {3, false, true, 1s, false},    // its page is gone before it connected
      {4, true, true, 60s, true},     // watching without its socket
      {5, true, false, 60s, true},
  };
  for (const auto& c : cases) {
    auto v = std::make_shared<ShareViewer>();
    v->id = c.id;
    v->connected->store(c.connected);
    v->signalling_closed->store(c.socket_ended);
    v->offered_at = now - c.offered_ago;
    auto [tx, rx] = async::make_channel<PacedFrame>(kVideoWriterCapacity);
    st->viewers.with([&](auto& m) { m[c.id] = v; });
    st->video_writers.with([&](auto& m) { m[c.id] = tx; });
  }
  EXPECT_EQ(viewers_that_connected(*st), 2u);
  runtime::block_on(prune_viewers(st));
  for (const auto& c : cases) {
    EXPECT_EQ(st->viewers.get()->contains(c.id), c.stays) << c.id;
    EXPECT_EQ(st->video_writers.get()->contains(c.id), c.stays) << c.id;
  }
}

// The idle pause waits only for viewers whose connection came up: pages still joining keep
// nothing running.
TEST(IdlePause, OnlyConnectedViewersKeepTheCaptureRunning) {
  runtime::start(2, 2);
  for (const bool connected : {false, true}) {
    auto st = std::make_shared<SharePublisherState>(SharePublisherState::Init{});
    auto v = std::make_shared<ShareViewer>();
    v->id = 1;
    v->connected->store(connected);
    st->viewers.with([&](auto& m) { m[1] = v; });
    auto [vtx, vrx] = async::make_channel<VideoPumpCommand>();
    auto [atx, arx] = async::make_channel<AudioPumpCommand>();
    NoViewerWatch w{10ms, 5ms, true, st, std::make_shared<SessionRecords>(), vtx, atx};
    auto task = async::TaskHandle::spawn(no_viewer_watchdog(std::move(w)));
    // Many ticks past the idle period: a pause has been asked by now, or never will be.
    const auto first = vrx.wait_until(std::chrono::steady_clock::now() + 2s);
    task.cancel();
    EXPECT_TRUE(runtime::block_on(task.join_for(2s)));
    EXPECT_EQ(first.has_value() && std::holds_alternative<PausePump>(*first), !connected) << connected;
  }
}

TEST(InviteLink, PathAndClockSeed) {
  ViewerServerConfig c;
  c.room = "1234";
  EXPECT_EQ(invite_path(c), "/r/1234");
  c.access_code = "ab_c";
  EXPECT_EQ(invite_path(c), "/r/1234?k=ab_c");
  EXPECT_EQ(rtp_clock_seed(10'000'000 + 3, 7), 3u * 0xCDAB8924u + 7u);
}

// What the view shows as sent: the latest picture's size, and the pictures of the last second of
// their own capture times, whatever the wall clock did meanwhile.
TEST(SentVideo, SizeOfTheLatestPictureAndPicturesOfTheLastSecond) {
  using T = SentVideoMeter::TimePoint;
  const T start = T{} + 100s;
  struct Case {
    const char* name;
    std::vector<std::tuple<std::uint16_t, std::uint16_t, std::chrono::microseconds>> pictures;
    SentVideo expected;
  } cases[] = {
      {"under a second: no rate yet", {{1920, 1080, 0us}, {1920, 1080, 500'000us}}, {1920, 1080, 0}},
      {"60 a second", {}, {1920, 1080, 60}},
      {"stepped down to 960x540 at 30", {}, {960, 540, 30}},
      {"a picture without a size keeps the last one", {{1280, 720, 0us}, {0, 0, 1'000'000us}}, {1280, 720, 1}},
      {"times going back start the count again",
       {{640, 360, 0us}, {640, 360, 1'000'000us}, {640, 360, 500'000us}},
       {640, 360, 0}},
  };
  for (int i = 0; i <= 90; ++i) cases[1].pictures.emplace_back(1920, 1080, std::chrono::microseconds(i * 16'667));
  for (int i = 0; i <= 45; ++i) cases[2].pictures.emplace_back(960, 540, std::chrono::microseconds(i * 33'334));
  for (const auto& c : cases) {
    SentVideoMeter meter;
    for (const auto& [w, h, at] : c.pictures) meter.note(w, h, start + at);
    const auto got = meter.figures();
    EXPECT_EQ(got.width, c.expected.width) << c.name;
    EXPECT_EQ(got.height, c.expected.height) << c.name;
    EXPECT_EQ(got.fps, c.expected.fps) << c.name;
  }
  // A picture without a capture time counts no rate, and a restart forgets the rate.
  SentVideoMeter meter;
  for (int i = 0; i <= 30; ++i) meter.note(320, 180, start + std::chrono::milliseconds(i * 50));
  EXPECT_EQ(meter.figures().fps, 20);
  meter.note(320, 180, std::nullopt);
  EXPECT_EQ(meter.figures().fps, 20);
  meter.restart();
  EXPECT_EQ(meter.figures().fps, 0);
  EXPECT_EQ(meter.figures().width, 320);
}

}  // namespace
