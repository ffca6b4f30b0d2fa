// Whole share sessions through the share commands, with a stand-in capture helper that answers
// the probe and streams prepared records: start, status, control messages, the helper's end,
// start failures that leave nothing running, and repeated start/stop without leaks.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "core/runtime.hpp"
#include "core/testing/bridge_error.hpp"
#include "media/tests/test_support.hpp"
#include "share/publishing/stand_in_peer.hpp"
#include "share/publishing/viewer_audio.hpp"
#include "share/session/session_commands.hpp"

using namespace varo;
using namespace varo::share;
using namespace std::chrono_literals;
namespace ts = varo::media::testsupport;
using json = nlohmann::ordered_json;

namespace {

const std::string kProbe =
    R"({"protocol":7,"platform":"linux","platformBuild":"x","videoCapture":true,"systemAudio":true,)"
    R"("processAudio":true,"softwareVP8":true,"adapters":[]})";

// The lengths are passed explicitly because the data begins with zero bytes: a string built from
// the bare literal would stop at the first one and be empty. The key frame is two units of four
// start-code bytes and two data bytes each, so 12; the other is 3 + 2 = 5.
std::string h264_frame(bool key) {
  return key ? std::string("\0\0\0\x01\x67\x42\0\0\0\x01\x65\x88", 12) : std::string("\0\0\x01\x41\x9a", 5);
}

// Builds the helper's whole output in order: a "starting" status that carries the encoder name and
// codec, an "active" status with the one output of 1280x720 at 4000000, then 30 pictures. Each
// picture's time is i * 333333, equal to the duration field, so the pictures follow one another
// without gaps; keys fall at i = 0, 10 and 20.
std::string stream_bytes() {
  std::string out;
  out += ts::record(3, 0, 0, 0, 0, 0, 0, R"({"state":"starting","encoderName":"x264 软件编码","codec":"avc1"})");
  out += ts::record(3, 0, 0, 0, 0, 0, 0,
                    R"({"state":"active","width":1280,"height":720,"fps":30,"hardwareOnly":false,)"
                    R"("outputs":[{"width":1280,"height":720,"fps":30,"bitrate":4000000}]})");
  // The frames arrive as one burst, so a key frame every ten keeps a decodable tail in the pacer's
  // queue whatever it had to drop.
  for (int i = 0; i < 30; ++i)
    out += ts::record(2, i % 10 == 0 ? 1 : 0, 0, i * 333333ull, 333333, 1280, 720, h264_frame(i % 10 == 0));
  return out;
}

// Returns a fresh request that a test may alter freely. Passing nullopt leaves the token field out
// altogether instead of sending null. The sidecar source is named outright, so the path choice
// doesn't depend on the machine, and no port is given, so tests read the port from the answer.
json request(std::optional<std::string> token = std::string("code1")) {
  json r = json::parse(R"({"kind":"display","sourceId":"0","resolution":"720p","fps":30,"bitrate":4000000,
      "preference":"balanced","codec":"h264","videoSource":"sidecar","bindAddress":"127.0.0.1","room":"room-1"})");
  if (token) r["token"] = *token;
  return r;
}

// Counts directory entries whose name doesn't start with a dot, which leaves out "." and "..". A
// directory that can't be opened counts as 0.
std::size_t count_entries(const char* dir) {
  std::size_t n = 0;
  // While it is open, the directory itself holds a descriptor. Counting /proc/self/fd therefore
  // includes one extra entry, but on every call alike, so before and after still compare.
  if (DIR* d = ::opendir(dir)) {
    while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

struct Session : ::testing::Test {
  ts::TempDir dir;
  std::filesystem::path helper;
  // Optional because the helper's path exists only after SetUp has installed it.
  std::optional<ts::ScopedEnv> exe;
  // A public link's component download never leaves this machine: every download host is a closed
  // loopback port.
  ts::ScopedEnv no_outside{
      "VARO_TEST_HOST_MAP",
      "varotoolkit.com=127.0.0.1:9,github.com=127.0.0.1:9,gh-proxy.com=127.0.0.1:9,ghfast.top=127.0.0.1:9"};
  void SetUp() override {
    runtime::start(4, 4);
    set_viewer_peer_factory(stand_in::make_factory());
    helper = ts::install_fake(dir.path, "lumo-capture", "wait-q");
    ts::write_file(dir / "probe.out", kProbe);
    ts::write_file(dir / "out.bin", stream_bytes());
    exe.emplace("VARO_SHARE_CAPTURE_EXE", helper.string());
  }
  // Runs after a failed ASSERT too, so a test may return with its session still up. Stopping when
  // there is no session is harmless: it just answers "idle".
  void TearDown() override {
    (void)runtime::block_on(commands::share_stop());
    // Reset only after the stop, so the session ends while its peer factory is still in place.
    set_viewer_peer_factory(nullptr);
  }
  // Takes a new snapshot on each call. Polling loops must call it again each time, since a stored
  // result never changes.
  json status() { return json::parse(commands::share_status().dump()); }
  // The newest helper run the session started.
  std::uint32_t helper_pid() {
    // The session slot and the pid list have separate locks, and both are held for the read. No
    // session, an empty list and an access that yields no value all come out as 0.
    auto pid = SESSION_SLOT.with([](auto& s) -> std::uint32_t {
      if (!s) return 0;
      std::lock_guard lk(s->records->helper_pids.mutex);
      return s->records->helper_pids.pids.empty() ? 0 : s->records->helper_pids.pids.back();
    });
    return pid.value_or(0);
  }
};

TEST_F(Session, StartReportsTheSessionAndStopEndsEverything) {
  auto started = runtime::block_on(commands::share_start(request()));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ((*started)["phase"], "sharing");
  EXPECT_EQ((*started)["room"], "room-1");
  EXPECT_EQ((*started)["invitePath"], "/r/room-1?k=code1");
  // Only the tail of the URL is compared, as the host part isn't fixed here. With port 40000 it
  // must end in ":40000/r/room-1?k=code1".
  const std::string invite = (*started)["inviteUrl"];
  EXPECT_TRUE(invite.ends_with(fmt::format(":{}/r/room-1?k=code1", (*started)["port"].get<int>()))) << invite;
  EXPECT_EQ((*started)["videoSource"], "sidecar");
  // The ready line never carries the access code.
  EXPECT_TRUE(ts::eventually([] { return ts::log_count("会话就绪：房号 room-1") == 1; }));
  // This follows the wait for the ready line on purpose: before that line is written, a count of
  // zero would prove nothing.
  EXPECT_EQ(ts::log_count("code1"), 0u);
  // What the helper reported reaches the status.
  EXPECT_TRUE(ts::eventually([&] { return status()["encoder"] == "x264 软件编码"; }));
  // The codec comes in the same "starting" record as the encoder name that was just waited for.
  auto s = status();
  EXPECT_EQ(s["codec"], "avc1");
  EXPECT_EQ(s["width"], 1280);
  // Kept in a variable before the stop, because helper_pid() looks in the current session and
  // finds nothing once that is gone.
  const auto pid = helper_pid();
  EXPECT_TRUE(process::alive(static_cast<int>(pid)));
  // The new helper was asked for a key frame at once.
  EXPECT_TRUE(ts::eventually([&] { return ts::read_file(dir / "controls.txt").find("K -1") != std::string::npos; }));

  const auto t0 = std::chrono::steady_clock::now();
  auto stopped = runtime::block_on(commands::share_stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  // The stop's own answer describes the session that has just ended, "stopped"; a status asked
  // afterwards finds no session and says "idle".
  EXPECT_EQ(stopped["phase"], "stopped");
  EXPECT_EQ(stopped["running"], false);
  EXPECT_EQ(status()["phase"], "idle");
  EXPECT_TRUE(ts::eventually([&] { return !process::alive(static_cast<int>(pid)); }));
  // "Q" is the request to end, so its presence shows that the helper was asked to leave and not
  // merely killed.
  EXPECT_NE(ts::read_file(dir / "controls.txt").find("Q"), std::string::npos);
  // The port is free again at once.
  auto again = runtime::block_on(commands::share_start(request()));
  // This second session is left running for TearDown to stop.
  ASSERT_TRUE(again) << again.error();
}

// The prepared stream reports a single output of 4000000, so layer 0 is the only valid one. The
// requested rates 0 and 4294967295 must reach the helper as 2000000 and 16000000.
TEST_F(Session, ControlsStayWithinTheOutputsThatExist) {
  ASSERT_TRUE(runtime::block_on(commands::share_start(request())));
  EXPECT_TRUE(commands::share_request_keyframe());
  EXPECT_TRUE(commands::share_set_bitrate(9, 5'000'000));  // no such layer: nothing is sent
  EXPECT_TRUE(commands::share_set_bitrate(0, 0));          // raised to the smallest output bitrate
  EXPECT_TRUE(commands::share_set_bitrate(0, 4'294'967'295u));
  // Both rates were asked for after the one for layer 9. With commands delivered in order, a line
  // for layer 9 would already be in the file when these two are, which gives the zero count below
  // its meaning.
  EXPECT_TRUE(ts::eventually([&] {
    const auto c = ts::read_lines(dir / "controls.txt");
    return std::count(c.begin(), c.end(), "B 0 2000000") == 1 && std::count(c.begin(), c.end(), "B 0 16000000") == 1;
  }));
  const auto c = ts::read_lines(dir / "controls.txt");
  EXPECT_EQ(std::count_if(c.begin(), c.end(), [](const std::string& l) { return l.starts_with("B 9"); }), 0);
  // One request comes from the start of the helper and one from the explicit call above.
  EXPECT_GE(std::count(c.begin(), c.end(), "K -1"), 2);
  EXPECT_TRUE(ts::eventually([&] { return process::alive(static_cast<int>(helper_pid())); }));
  EXPECT_EQ(status()["phase"], "sharing");
}

// Pins which check answers first. A retarget request is parsed and range-checked before the
// session is looked up, so a missing field or a bad frame rate is reported even though nothing is
// being shared.
TEST_F(Session, CommandsWithoutASession) {
  EXPECT_EQ(commands::share_request_keyframe().error(), "当前没有共享会话");
  EXPECT_EQ(commands::share_set_bitrate(0, 1).error(), "当前没有共享会话");
  EXPECT_EQ(commands::share_retarget(request()).error(), "当前没有进行中的共享");
  EXPECT_EQ(commands::share_retarget(json::object()).error(),
            varo::testing::bridge_error("invalid args `request` for command `share_retarget`: missing field `kind`"));
  auto bad = request();
  bad["fps"] = 5;
  EXPECT_EQ(commands::share_retarget(bad).error(), "帧率应在 15–60 之间，当前 5");
  // Here the answer is "idle", not the "stopped" that a stop gives after ending a real session.
  EXPECT_EQ(runtime::block_on(commands::share_stop())["phase"], "idle");
}

// Room and code both become part of the invite link, so a space or an angle bracket is refused
// before anything starts. Without a token, a public link must not go out open: the session makes
// up a code itself.
TEST_F(Session, RoomAndCodeMustBeLinkSafeAndAPublicLinkGetsACode) {
  auto r = request();
  r["room"] = "a b";
  EXPECT_EQ(runtime::block_on(commands::share_start(r)).error(), "房间号不合法：只能用 1–64 个英文字母、数字或 - . _");
  r = request("<script>");
  EXPECT_EQ(runtime::block_on(commands::share_start(r)).error(),
            "访问口令不合法：只能用 1–128 个英文字母、数字或 - . _");
  r = request(std::nullopt);
  // A null room lets the session choose one.
  r["room"] = nullptr;
  r["publicLink"] = true;
  auto started = runtime::block_on(commands::share_start(r));
  ASSERT_TRUE(started) << started.error();
  const std::string path = (*started)["invitePath"];
  // "/r/1234?k=" has 10 characters: with a four-character room and a 16-character code the path
  // comes to 26. The values differ per run, so only the length and the "?k=" can be checked.
  EXPECT_EQ(path.size(), std::string("/r/1234?k=").size() + 16) << path;
  EXPECT_NE(path.find("?k="), std::string::npos);
  // Without a tunnel program anywhere the link fails, with the download's text.
  EXPECT_EQ((*started)["publicState"], "starting");
  // The start has already succeeded with the link still "starting"; its failure is reported only
  // through later statuses, so it has to be polled for.
  EXPECT_TRUE(ts::eventually([&] { return status()["publicState"] == "failed"; }, 10000));
  EXPECT_TRUE(status()["publicError"].get<std::string>().starts_with("下载隧道组件失败（")) << status()["publicError"];
}

TEST_F(Session, HelperFailureReportPutsTheSessionInFailed) {
  ts::write_file(dir / "then.txt", "exit");
  ts::write_file(dir / "exit.txt", "2");
  ts::write_file(dir / "err.bin", "result=failed\nstage=window-capture-failed\ndetail=target closed\n");
  ASSERT_TRUE(runtime::block_on(commands::share_start(request())));
  EXPECT_TRUE(ts::eventually([&] { return status()["phase"] == "failed"; }, 5000));
  EXPECT_EQ(status()["message"],
            "窗口/屏幕采集失败（目标可能已关闭或无权限）（stage=window-capture-failed, detail=target closed)");
  EXPECT_EQ(status()["running"], false);
  // Not the "no session" text: a failed session stays in the slot with its message readable until
  // it is stopped or replaced.
  EXPECT_EQ(commands::share_request_keyframe().error(), "采集会话已结束");
}

// SIGKILL leaves the helper no chance to write a report, so the message is the general one,
// without stage or detail.
TEST_F(Session, KilledHelperEndsTheShareAndTheNextStartWorks) {
  ASSERT_TRUE(runtime::block_on(commands::share_start(request())));
  ::kill(static_cast<pid_t>(helper_pid()), SIGKILL);
  EXPECT_TRUE(ts::eventually([&] { return status()["phase"] == "failed"; }, 5000));
  EXPECT_EQ(status()["message"], "采集进程已结束");
  // No share_stop comes before this, so the start has to clear away the failed session by itself.
  auto again = runtime::block_on(commands::share_start(request()));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(status()["phase"], "sharing");
}

// Fails the start at two depths, first at the probe and then at the capture. Neither may leave a
// session in the slot.
TEST_F(Session, FailedStartsLeaveNothingRunning) {
  // The probe fails: nothing is bound.
  std::filesystem::remove(dir / "probe.out");
  auto r = runtime::block_on(commands::share_start(request()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("解析 --probe 结果失败")) << r.error();
  // The capture fails after the listeners were bound: they are closed again.
  ts::write_file(dir / "probe.out", kProbe);
  auto req = request();
  // Forcing the own capture rules out the fallback to the sidecar, so a window that can't be found
  // becomes an error. The request has no sourceTitle, which is why the quoted title in the text is
  // empty.
  req["videoSource"] = "self";
  req["kind"] = "window";
  req["pid"] = 1;
  req["creationTime"] = "5";
  req["sourceId"] = "1";
  req["port"] = 0;
  auto self = runtime::block_on(commands::share_start(req));
  ASSERT_FALSE(self);
  EXPECT_TRUE(self.error().starts_with("强制自研采集：没找到要采集的窗口（进程 1 · 标题「」）")) << self.error();
  EXPECT_EQ(status()["phase"], "idle");
}

// Follows one share through pause and resume. Pausing ends the helper process, so resuming means a
// second run with its own arguments, which are compared at the end.
TEST_F(Session, NoViewerPausesAndAJoiningViewerResumes) {
  ts::ScopedEnv idle("VARO_TEST_SHARE_IDLE_MS", "400");
  // Left to choose, the helper reported H.264 ("avc1"): the resumed run is asked for that codec,
  // not to choose (and run its trials) again.
  auto req = request();
  req["codec"] = "auto";
  auto started = runtime::block_on(commands::share_start(req));
  ASSERT_TRUE(started);
  const auto first_pid = helper_pid();
  EXPECT_TRUE(ts::eventually([&] { return status()["paused"] == true; }, 5000));
  EXPECT_TRUE(ts::eventually([&] { return !process::alive(static_cast<int>(first_pid)); }));
  // A viewer's offer makes the session resume with a new helper run.
  auto state = SESSION_SLOT.with([](auto& s) { return s->publisher; });
  ASSERT_TRUE(state && *state);
  // The offer is handed straight to the publisher, without page or socket, to show that it alone
  // is enough to resume.
  auto created = runtime::block_on(publisher::create_viewer_peer(*state, "v=0\r\n", false));
  ASSERT_TRUE(created);
  EXPECT_TRUE(ts::eventually([&] { return status()["paused"] == false; }, 5000));
  EXPECT_TRUE(ts::eventually([&] { return helper_pid() != first_pid; }));
  EXPECT_TRUE(ts::eventually([&] { return stand_in::frames_received() > 0; }, 5000)) << status().dump();
  std::vector<std::string> runs;
  for (const auto& line : ts::read_lines(dir / "args.txt"))
    if (line.starts_with("--capture-video")) runs.push_back(line);
  // args.txt can hold runs of other kinds too, hence the filter. The count is asserted fatally
  // because runs[1] is read next.
  ASSERT_EQ(runs.size(), 2u);
  // Arguments are noted with tabs between them; the closing tab makes the match cover the whole
  // value.
  EXPECT_NE(runs[0].find("--codec\tauto\t"), std::string::npos) << runs[0];
  EXPECT_NE(runs[1].find("--codec\th264\t"), std::string::npos) << runs[1];
}

TEST_F(Session, RetargetStartsTheHelperOnTheNewSource) {
  ASSERT_TRUE(runtime::block_on(commands::share_start(request())));
  auto next = request();
  next["resolution"] = "1080p";
  next["bitrate"] = 8000000;
  // This call returns at once and the switch happens in the background, so everything after it is
  // polled.
  auto answered = commands::share_retarget(next);
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_TRUE(ts::eventually(
      [&] {
        // The newest run is the last line; 1080p must arrive as 1920 by 1080. The file is checked
        // for lines first because back() on an empty list is undefined.
        const auto args = ts::read_lines(dir / "args.txt");
        return !args.empty() && args.back().find("--width\t1920\t--height\t1080") != std::string::npos;
      },
      8000));
  EXPECT_TRUE(ts::eventually([&] { return status()["bitrate"] == 8000000; }));
  EXPECT_TRUE(ts::eventually([] { return ts::log_count("已切换共享目标") >= 1; }));
}

TEST_F(Session, AStuckCaptureDoesNotHoldTheStop) {
  // A helper that ignores "Q" keeps the pump in its blocking stop for the full grace of 3 s.
  ts::write_file(dir / "then.txt", "ignore-q");
  ASSERT_TRUE(runtime::block_on(commands::share_start(request())));
  const auto pid = helper_pid();
  const auto t0 = std::chrono::steady_clock::now();
  auto stopped = runtime::block_on(commands::share_stop());
  EXPECT_EQ(stopped["phase"], "stopped");
  // The bound leaves room for the 3 s grace. The helper may outlive the answer, so its end is
  // polled separately.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(ts::eventually([&] { return !process::alive(static_cast<int>(pid)); }, 5000));
}

TEST_F(Session, RepeatedStartAndStopLeakNothing) {
  // One round first, so that lazily started threads (pools, log writers) exist before counting.
  ASSERT_TRUE(runtime::block_on(commands::share_start(request())));
  (void)runtime::block_on(commands::share_stop());
  std::this_thread::sleep_for(300ms);
  // The baseline is taken after a pause: threads and descriptors still closing from the first
  // round would raise it and hide a leak.
  const std::size_t threads = count_entries("/proc/self/task");
  const std::size_t fds = count_entries("/proc/self/fd");
  for (int i = 0; i < 20; ++i) {
    auto s = runtime::block_on(commands::share_start(request()));
    ASSERT_TRUE(s) << s.error();
    (void)runtime::block_on(commands::share_stop());
  }
  // Compared with "at most", since pools may also shrink. Over 20 rounds, one thread lost per
  // round would exceed the baseline by 20.
  EXPECT_TRUE(ts::eventually([&] { return count_entries("/proc/self/task") <= threads; }, 5000))
      << count_entries("/proc/self/task") << " threads, " << threads << " before";
  EXPECT_TRUE(ts::eventually([&] { return count_entries("/proc/self/fd") <= fds; }, 5000))
      << count_entries("/proc/self/fd") << " fds, " << fds << " before";
}

}  // namespace

TEST_F(Session, SoundAndMicrophoneRunsStartBesideTheVideo) {
  auto r = request();
  r["audio"] = true;
  r["microphone"] = true;
  r["microphoneDevice"] = "mic-x";
  // The log is shared by the whole test program, so the new line is counted from here.
  const auto failed_lookups = ts::log_count("麦克风名称查询失败，界面将显示端点 ID：");
  auto started = runtime::block_on(commands::share_start(r));
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ((*started)["audioEnabled"], true);
  EXPECT_EQ((*started)["microphoneEnabled"], true);
  // The stand-in lists no microphones, so the label is the device id.
  EXPECT_EQ((*started)["microphoneLabel"], "mic-x");
  EXPECT_EQ(ts::log_count("麦克风名称查询失败，界面将显示端点 ID："), failed_lookups + 1);
  EXPECT_GE(ts::log_count("麦克风采集已启动：mic-x（将与会场声音混音后发给观众）"), 1u);
  // Each run notes its arguments once it is up.
  auto ran = [&](std::string_view prefix) {
    const auto runs = ts::read_lines(dir / "args.txt");
    return std::count_if(runs.begin(), runs.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  };
  EXPECT_TRUE(ts::eventually([&] { return ran("--capture-audio\tdisplay\t") == 1; }));
  EXPECT_TRUE(ts::eventually([&] { return ran("--capture-microphone\t--device\tmic-x\t") == 1; }));
  // Copied out while the session exists, so that the end of all three processes can be checked
  // after the stop.
  std::vector<std::uint32_t> pids;
  SESSION_SLOT.with([&](auto& s) {
    std::lock_guard lk(s->records->helper_pids.mutex);
    pids = s->records->helper_pids.pids;
  });
  ASSERT_EQ(pids.size(), 3u);  // video, sound, microphone
  // A sound run that fails to start puts its text into the message, so no text means both came up.
  EXPECT_FALSE(status()["message"].is_string());
  // A page that opens its audio channel counts as an audio viewer.
  class Quiet final : public ViewerDataChannel {
    runtime::Task<Status> send(Bytes) override { co_return Status{}; }
    void close() override {}
  };
  std::shared_ptr<SharePublisherState> pub;
  SESSION_SLOT.with([&](auto& s) { pub = s->publisher; });
  // Viewer 7 was never created; the open channel alone makes the count.
  publisher::on_viewer_data_channel(pub, 7, std::make_shared<Quiet>());
  EXPECT_EQ(status()["audioViewers"], 1);
  (void)runtime::block_on(commands::share_stop());
  for (auto pid : pids) EXPECT_TRUE(ts::eventually([&] { return !process::alive(static_cast<int>(pid)); }));
}

// Calls start_sound directly with a helper path that doesn't exist. Sound and microphone fail
// independently, each leaving its text in its own record, and the call still returns normally
// because the picture goes on without them.
TEST(SessionSound, StartFailuresLeaveTextsAndNoRuns) {
  ts::TempDir dir;
  VideoCaptureConfig config;
  config.audio = true;
  ShareCaptureOptions options;
  options.microphone = true;
  SessionRecords records;
  auto sound = start_sound(config, options, dir / "no-such-helper", records, nullptr);
  EXPECT_FALSE(sound.game);
  EXPECT_FALSE(sound.microphone);
  // The label is set even though the microphone failed; with no device named it is the default's
  // text.
  EXPECT_EQ(sound.microphone_label, "系统默认麦克风");
  // The access gives an optional around the stored optional; value_or folds "no access" and "no
  // text" into one empty value.
  const auto end = records.end_message.get().value_or(std::nullopt);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->starts_with("声音采集未能启动（画面继续）：启动采集组件失败：")) << *end;
  const auto mic = records.microphone_error.get().value_or(std::nullopt);
  ASSERT_TRUE(mic);
  EXPECT_TRUE(mic->starts_with("启动采集组件失败：")) << *mic;
  // Sound off and no microphone: nothing is started and no text is set.
  SessionRecords quiet;
  auto none = start_sound(VideoCaptureConfig{}, ShareCaptureOptions{}, dir / "no-such-helper", quiet, nullptr);
  EXPECT_FALSE(none.game || none.microphone || none.microphone_label);
  EXPECT_FALSE(quiet.end_message.get().value_or(std::nullopt));
}
