// The helper's one-shot modes, previews and failure reports against a real X server.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "capture_helper/frame.hpp"
#include "capture_helper/preview.hpp"
#include "capture_helper/tests/e2e_fixture.hpp"
#include "platform/x11/monitors.hpp"
#include "platform/x11/windows.hpp"

namespace lumo::capture::e2e {
namespace {

using nlohmann::json;

std::uint32_t Le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

class HelperOnDisplay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { window_ = new TestWindow(OpenTestWindow("LumoTestWin")); }
  static void TearDownTestSuite() {
    delete window_;
    window_ = nullptr;
  }
  static TestWindow* window_;
  std::string Id() const { return std::to_string(window_->window); }
  std::string Pid() const { return std::to_string(window_->process->pid()); }
  std::string Ct() const { return std::to_string(window_->creation_time); }
};
TestWindow* HelperOnDisplay::window_ = nullptr;

TEST_F(HelperOnDisplay, ListShowsTheDisplayThenTheWindowWithItsProcess) {
  ASSERT_NE(window_->window, 0u);
  const auto r = RunHelper({"--list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string text(r.out.begin(), r.out.end());
  EXPECT_NE(text.back(), '\n');
  const auto list = json::parse(text);
  ASSERT_GE(list.size(), 2u);
  EXPECT_EQ(list[0]["kind"], "display");
  EXPECT_TRUE(list[0]["sourceId"].is_string());
  EXPECT_FALSE(list[0].contains("pid"));
  const json* win = nullptr;
  for (const auto& e : list)
    if (e["kind"] == "window" && e["title"] == "LumoTestWin") win = &e;
  ASSERT_NE(win, nullptr) << text;
  EXPECT_EQ((*win)["sourceId"], Id());
  EXPECT_EQ((*win)["pid"], window_->process->pid());
  // The creation time is the process's start as 100-ns units since 1601, stable per process.
  const auto ct = std::stoull((*win)["creationTime"].get<std::string>());
  const auto started = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                      window_->process->started().time_since_epoch())
                                                      .count()) *
                           10 +
                       116'444'736'000'000'000ull;
  EXPECT_LT(ct > started ? ct - started : started - ct, 20'000'000ull);  // within 2 s of the spawn
  EXPECT_EQ(ct, window_->creation_time);
  // The display is listed and previewable by its id.
  const auto d = RunHelper({"--preview", "display", list[0]["sourceId"].get<std::string>(), "0", "0", "320", "180"});
  EXPECT_EQ(d.exit_code, 0) << d.err;
  EXPECT_EQ(d.out.size(), 54u + 960u * 180u);
}

// Older toolkits set the title in COMPOUND_TEXT (as xclock -title does); the list shows it as text.
TEST_F(HelperOnDisplay, ListReadsTitlesInTheOlderTextEncodings) {
  auto clock = Child::Start({"env", "LC_ALL=C.UTF-8", "xclock", "-title", "时钟 Uhr"}, false);
  ASSERT_TRUE(clock);
  json list;
  bool found = false;
  for (int i = 0; i < 100 && !found; ++i) {
    std::this_thread::sleep_for(100ms);
    const auto r = RunHelper({"--list"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    list = json::parse(std::string(r.out.begin(), r.out.end()));
    for (const auto& e : list)
      if (e["kind"] == "window" && e.value("pid", 0) == clock->pid()) found = e["title"] == "时钟 Uhr";
  }
  EXPECT_TRUE(found) << list.dump();
}

TEST_F(HelperOnDisplay, ListMicrophonesShowsTheTestSource) {
  const auto r = RunHelper({"--list-microphones"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto list = json::parse(std::string(r.out.begin(), r.out.end()));
  bool found = false;
  for (const auto& m : list) {
    EXPECT_EQ(m["id"].get<std::string>().find(".monitor"), std::string::npos);  // playback loopbacks are no microphones
    found |= m["id"] == "testmic" && m["label"] == "LumoTestMic";
  }
  EXPECT_TRUE(found) << list.dump();
}

TEST_F(HelperOnDisplay, PreviewWritesA24BitBitmapOfTheWindow) {
  const auto r = RunHelper({"--preview", "window", Id(), Pid(), Ct(), "640", "360"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.err.empty()) << r.err;
  ASSERT_EQ(r.out.size(), 54u + 1920u * 360u);
  EXPECT_EQ(r.out[0], 'B');
  EXPECT_EQ(r.out[1], 'M');
  EXPECT_EQ(Le32(r.out, 18), 640u);
  EXPECT_EQ(static_cast<std::int32_t>(Le32(r.out, 22)), -360);
  EXPECT_EQ(r.out[28], 24);
  // The test pattern's colour bars: many distinct colours, not a black or flat image.
  std::set<std::uint32_t> colours;
  for (std::size_t i = 54; i + 3 <= r.out.size(); i += 3 * 97)
    colours.insert((r.out[i] >> 4) | ((r.out[i + 1] >> 4) << 4) | ((r.out[i + 2] >> 4) << 8));
  EXPECT_GE(colours.size(), 6u);
  // Without a size the preview is 320 x 180.
  const auto small = RunHelper({"--preview", "window", Id(), Pid(), Ct()});
  ASSERT_EQ(small.exit_code, 0) << small.err;
  EXPECT_EQ(Le32(small.out, 18), 320u);
}

TEST_F(HelperOnDisplay, PreviewOfAReusedIdentityGivesTheFailureReport) {
  const auto r =
      RunHelper({"--preview", "window", Id(), Pid(), std::to_string(window_->creation_time + 1), "640", "360"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(r.out.empty());
  EXPECT_EQ(Lines(r.err), (std::vector<std::string>{"result=window-capture-failed", "stage=capture-preview",
                                                    std::string("detail=") + kFailingCode, "hresult=0x8007000d"}));
  const auto other = RunHelper({"--preview", "window", Id(), "1", Ct()});
  EXPECT_EQ(other.exit_code, 2);
  EXPECT_NE(other.err.find("hresult=0x80070578"), std::string::npos) << other.err;
  const auto monitor = RunHelper({"--preview", "display", "12345", "0", "0"});
  EXPECT_EQ(monitor.exit_code, 2);
  EXPECT_NE(monitor.err.find("hresult=0x800705b5"), std::string::npos) << monitor.err;
}

// The whole frames at the start of a stream's output (the last one may be cut by the kill).
std::size_t WholeFrames(const std::vector<std::uint8_t>& out) {
  std::size_t at = 0, frames = 0;
  while (at + 12 <= out.size() && at + 12 + Le32(out, at) <= out.size()) {
    at += 12 + Le32(out, at);
    ++frames;
  }
  return frames;
}

// How many frames come in a given time is the machine's as much as the stream's, so the stream is
// judged by what it sends: frames keep coming, each a whole JPEG of the asked size, and never more
// of them than ten a second allow for the time it ran.
TEST_F(HelperOnDisplay, PreviewStreamGivesJpegFramesAtTheAskedRate) {
  const auto started = std::chrono::steady_clock::now();
  auto child = StartHelper({"--preview-stream", "window", Id(), Pid(), Ct(), "640", "360", "10"});
  ASSERT_TRUE(child);
  const auto deadline = started + 60s;
  while (WholeFrames(child->Stdout()) < 15 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  child->Kill(SIGTERM);  // the parent ends a stream by terminating it
  child->Wait(5s);
  const auto out = child->Stdout();
  std::size_t at = 0, frames = 0;
  tjhandle d = tjInitDecompress();
  while (at + 12 <= out.size()) {
    const auto length = Le32(out, at);
    EXPECT_EQ(Le32(out, at + 4), 640u);
    EXPECT_EQ(Le32(out, at + 8), 360u);
    if (at + 12 + length > out.size()) break;  // the last frame may be cut by the kill
    int w = 0, h = 0, sub = 0, cs = 0;
    ASSERT_EQ(tjDecompressHeader3(d, &out[at + 12], length, &w, &h, &sub, &cs), 0);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 360);
    at += 12 + length;
    ++frames;
  }
  tjDestroy(d);
  EXPECT_GE(frames, 15u);
  // Two frames of slack: the first, sent at once, and one that may come between the last look and
  // the kill.
  EXPECT_LE(static_cast<double>(frames), 10 * ran + 2) << "after " << ran << " s";
}

TEST_F(HelperOnDisplay, PreviewStreamEndsWhenTheWindowCloses) {
  auto extra = OpenTestWindow("LumoCloseMe");
  ASSERT_NE(extra.window, 0u);
  auto child =
      StartHelper({"--preview-stream", "window", std::to_string(extra.window), std::to_string(extra.process->pid()),
                   std::to_string(extra.creation_time), "160", "90", "5"});
  std::this_thread::sleep_for(700ms);
  extra.process->Kill(SIGKILL);
  extra.process->Wait(5s);
  EXPECT_EQ(child->Wait(5s), 3);
  EXPECT_FALSE(child->Stdout().empty());
  // A target that fails its check at the start gives 3 too; a bad size 2.
  EXPECT_EQ(RunHelper({"--preview-stream", "window", Id(), Pid(), "1", "160", "90", "5"}).exit_code, 3);
}

TEST_F(HelperOnDisplay, MinimisedWindowPreviewsAsAPlaceholder) {
  auto extra = OpenTestWindow("LumoMinimised");
  ASSERT_NE(extra.window, 0u);
  auto xdotool = Child::Start({"xdotool", "windowminimize", std::to_string(extra.window)}, false);
  ASSERT_EQ(xdotool->Wait(10s), 0);
  auto display = VARO_MUST(varo::platform::x11::Connection::open());
  for (int i = 0; i < 100 && !varo::platform::x11::window_minimised(*display, extra.window); ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(varo::platform::x11::window_minimised(*display, extra.window));
  const auto r = RunHelper({"--preview", "window", std::to_string(extra.window), std::to_string(extra.process->pid()),
                            std::to_string(extra.creation_time), "320", "180"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(r.out.size(), 54u + 960u * 180u);
  auto pixel = [&](std::size_t x, std::size_t y) { return &r.out[54 + y * 960 + x * 3]; };
  EXPECT_EQ(pixel(5, 5)[0] + pixel(5, 5)[1] + pixel(5, 5)[2], 0);           // black around
  EXPECT_GT(pixel(160, 90)[0] + pixel(160, 90)[1] + pixel(160, 90)[2], 0);  // the icon or square
  // The stream sends the placeholder about once a second while the window stays minimised.
  auto stream =
      StartHelper({"--preview-stream", "window", std::to_string(extra.window), std::to_string(extra.process->pid()),
                   std::to_string(extra.creation_time), "160", "90", "30"});
  std::this_thread::sleep_for(1500ms);
  stream->Kill(SIGTERM);
  stream->Wait(5s);
  const auto out = stream->Stdout();
  std::size_t frames = 0;
  for (std::size_t at = 0; at + 12 <= out.size(); at += 12 + Le32(out, at)) ++frames;
  EXPECT_GE(frames, 1u);
  EXPECT_LE(frames, 2u);
}

TEST_F(HelperOnDisplay, ProbeReportsProtocol7AndTheLinuxCapabilities) {
  const auto r = RunHelper({"--probe"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string text(r.out.begin(), r.out.end());
  ASSERT_EQ(text.rfind(R"({"protocol":7,"platform":"linux","platformBuild":")", 0), 0u) << text;
  const auto caps = json::parse(text);
  EXPECT_TRUE(caps["microphone"].get<bool>());
  EXPECT_TRUE(caps["softwareVP8"].get<bool>());
  EXPECT_TRUE(caps["processAudio"].get<bool>());
  EXPECT_TRUE(caps["processAudioExclusion"].get<bool>());
  EXPECT_TRUE(caps["systemAudio"].get<bool>());
  EXPECT_TRUE(caps["videoCapture"].get<bool>());
  // One CPU adapter whose H.264 encoder is libx264.
  ASSERT_EQ(caps["adapters"].size(), 1u);
  ASSERT_EQ(caps["adapters"][0]["hardwareH264"].size(), 1u);
  EXPECT_EQ(caps["adapters"][0]["hardwareH264"][0]["name"].get<std::string>(), "libx264 H.264 Encoder");
}

// A listing that fails says why on standard error, one line the user is shown; still no report.
TEST(HelperWithoutDisplay, ListFailureGivesTheReason) {
  struct Case {
    std::vector<std::string> env;
    std::string reason;
  } cases[] = {{{"-u", "DISPLAY"}, "无法连接 X 显示服务器（未设置 DISPLAY）"},
               {{"DISPLAY=:7391"}, "无法连接 X 显示服务器（:7391）"}};
  for (const auto& c : cases) {
    std::vector<std::string> argv{"env"};
    argv.insert(argv.end(), c.env.begin(), c.env.end());
    argv.insert(argv.end(), {LUMO_CAPTURE_EXE, "--list"});
    auto child = Child::Start(argv, true);
    ASSERT_TRUE(child);
    const int code = child->Wait(15s);
    EXPECT_EQ(code, 2);
    EXPECT_TRUE(child->Stdout().empty());
    EXPECT_EQ(child->Stderr(), c.reason + "\n");
  }
}

struct BadLine {
  std::vector<std::string> args;
  std::string stage;
  int exit_code;
};

TEST_F(HelperOnDisplay, MalformedCommandLinesGiveTheirStage) {
  const std::vector<BadLine> table = {
      {{}, "arguments", 2},
      {{"--list", "x"}, "arguments", 2},
      {{"--preview", "window", "1", "2", "3", "4", "2049"}, "argument-preview-size", 2},
      {{"--preview-stream", "display", "5", "0", "0", "640", "360", "31"}, "argument-preview-fps", 2},
      {{"--capture-audio", "exclude", "0", "5"}, "argument-window-identity", 2},
      {{"--capture-audio", "display", "4", "0"}, "argument-display-identity", 2},
      {{"--capture-microphone", "--device", std::string(513, 'x')}, "argument-device", 2},
      {{"--list", "--show-capture-border"}, "arguments", 2},
  };
  for (const auto& line : table) {
    const auto r = RunHelper(line.args);
    EXPECT_EQ(r.exit_code, line.exit_code);
    const auto lines = Lines(r.err);
    ASSERT_GE(lines.size(), 3u) << r.err;
    EXPECT_EQ(lines[0], "result=window-capture-failed");
    EXPECT_EQ(lines[1], "stage=" + line.stage);
    EXPECT_EQ(lines[2].rfind("detail=", 0), 0u);
    EXPECT_TRUE(r.out.empty());
  }
}

TEST_F(HelperOnDisplay, VideoCaptureChecksItsTargetThenEncodesUntilItsInputEnds) {
  const std::vector<std::string> tail = {
      "--adapter-index", "0",        "--mft-index", "0",       "--width",      "1280",     "--height", "720",
      "--fps",           "30",       "--bitrate",   "3000000", "--preference", "balanced", "--codec",  "auto",
      "--protocol-v7",   "--output", "1280",        "720",     "30",           "3000000"};
  auto line = [&](const std::string& ct) {
    std::vector<std::string> a{"--capture-video", "window", Id(), Pid(), ct};
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  };
  const auto wrong = RunHelper(line(std::to_string(window_->creation_time + 1)));
  EXPECT_EQ(wrong.exit_code, 2);
  EXPECT_NE(wrong.err.find("stage=target-identity\n"), std::string::npos) << wrong.err;
  EXPECT_NE(wrong.err.find("hresult=0x8007000d"), std::string::npos);
  // Standard input closed between records ends the run like "Q".
  const auto right = RunHelper(line(Ct()), {}, 3000ms);
  EXPECT_EQ(right.exit_code, 0) << right.err;
  const auto records = ParseRecords(right.out);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].header.kind, kStatus);
  const std::string starting(records[0].payload.begin(), records[0].payload.end());
  EXPECT_EQ(starting.rfind(R"({"state":"starting",)", 0), 0u) << starting;
  std::size_t units = 0;
  for (const auto& r : records) units += r.header.kind == kH264 || r.header.kind == kVp8;
  EXPECT_GT(units, 0u);
}

}  // namespace
}  // namespace lumo::capture::e2e

namespace lumo::capture::e2e {
namespace {

TEST(PresentationOnX11, UnscaledDisplayShowsItsOwnSize) {
  namespace x11 = varo::platform::x11;
  auto display = x11::Connection::open();
  ASSERT_TRUE(display);
  const auto monitors = x11::list_monitors(**display);
  ASSERT_TRUE(monitors && !monitors->empty());
  const auto& m = monitors->front();
  PresentationSizeTracker t(X11PresentationSource(**display, TargetKind::Display, m.id));
  EXPECT_EQ(t.Query(m.width, m.height, true), std::make_pair(m.width, m.height));
  const auto paths = x11::output_paths(**display, m.id);
  ASSERT_EQ(paths.size(), 1u);  // Xvfb drives its screen through one output
  for (const auto& p : paths) {
    EXPECT_FALSE(p.stretched);
    EXPECT_EQ(p.source_width, m.width);
  }
}

// The still service's answers, each as "ok|failed" and its bytes.
std::vector<std::pair<std::string, std::string>> StillAnswers(const std::vector<std::uint8_t>& out) {
  std::vector<std::pair<std::string, std::string>> answers;
  const std::string text(out.begin(), out.end());
  std::size_t at = 0;
  while (at < text.size()) {
    const auto nl = text.find('\n', at);
    if (nl == std::string::npos) break;
    const std::string head = text.substr(at, nl - at);
    const auto space = head.find(' ');
    if (space == std::string::npos) break;
    const std::size_t length = std::stoul(head.substr(space + 1));
    if (nl + 1 + length > text.size()) break;
    answers.emplace_back(head.substr(0, space), text.substr(nl + 1, length));
    at = nl + 1 + length;
  }
  EXPECT_EQ(at, text.size()) << "the answers are not whole";
  return answers;
}

TEST_F(HelperOnDisplay, StillServiceAnswersListAndStillRequestsAsTheOneShotRunsDo) {
  const auto one_shot = RunHelper({"--list"});
  ASSERT_EQ(one_shot.exit_code, 0) << one_shot.err;
  const auto display_id =
      json::parse(std::string(one_shot.out.begin(), one_shot.out.end()))[0]["sourceId"].get<std::string>();
  const std::string requests =
      "list\n"
      "still window " +
      Id() + " " + Pid() + " " + Ct() +
      " 64 36\n"
      "bogus\n"
      "still window " +
      Id() + " " + Pid() + " " + std::to_string(window_->creation_time + 1) +
      " 64 36\n"
      "still display " +
      display_id +
      " 0 0 32 18\n"
      "still window 0 1 2 64 36\n";
  const auto r = RunHelper({"--still-service"}, std::vector<std::uint8_t>(requests.begin(), requests.end()));
  ASSERT_EQ(r.exit_code, 0) << "the service ends when its input closes: " << r.err;
  const auto answers = StillAnswers(r.out);
  ASSERT_EQ(answers.size(), 6u);

  EXPECT_EQ(answers[0].first, "ok");
  EXPECT_EQ(answers[0].second, std::string(one_shot.out.begin(), one_shot.out.end()));

  EXPECT_EQ(answers[1].first, "ok");
  ASSERT_EQ(answers[1].second.size(), kBitmapHeaderSize + BitmapRowStride(64) * 36);
  EXPECT_EQ(answers[1].second.substr(0, 2), "BM");

  // A failure is the report the one-shot run writes on standard error.
  const auto reused =
      RunHelper({"--preview", "window", Id(), Pid(), std::to_string(window_->creation_time + 1), "64", "36"});
  EXPECT_EQ(answers[2],
            (std::pair<std::string, std::string>{"failed",
                                                 "result=window-capture-failed\nstage=arguments\n"
                                                 "detail=unsupported or incomplete command-line argument\n"}));
  EXPECT_EQ(answers[3].first, "failed");
  EXPECT_EQ(answers[3].second, reused.err);
  EXPECT_EQ(answers[4].first, "ok");
  EXPECT_EQ(answers[4].second.size(), kBitmapHeaderSize + BitmapRowStride(32) * 18);
  EXPECT_EQ(answers[5].first, "failed");
  EXPECT_NE(answers[5].second.find("stage=argument-source\n"), std::string::npos) << answers[5].second;
}

}  // namespace
}  // namespace lumo::capture::e2e
