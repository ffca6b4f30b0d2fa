// recorder_start and the session commands as the recorder view calls them, on a private X
// desktop with real ffmpeg: a whole recording to "recorder:finalized", starts while one runs and
// two starts at once, and the refusals that must leave nothing behind.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/events.hpp"
#include "core/runtime.hpp"
#include "media/tests/recording_support.hpp"
#include "media/tests/x_desktop.hpp"
#include "platform/audio_pipe.hpp"
#include "recorder/session_commands.hpp"
#include "recorder/settings.hpp"

namespace varo::recorder {
namespace {

using namespace media::testsupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::size_t pipes_left() {
  auto dir = audio_pipe::pipes_dir();
  if (!dir || !fs::exists(*dir)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(*dir), fs::directory_iterator()));
}

std::vector<int> ffmpeg_children() {
  std::vector<int> out;
  for (int pid : process::children_of(::getpid()))
    if (process::image_name(pid).value_or("") == "ffmpeg") out.push_back(pid);
  return out;
}

class RecorderStart : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime::start();
    auto x = desk_.start(1280, 720);
    ASSERT_TRUE(x) << x.error();
    sink_ = std::make_shared<events::RecordingSink>();
    events::set_sink(sink_);
  }
  void TearDown() override {
    (void)commands::recorder_stop(state_);
    // The finalize thread announces the end; wait for it so nothing outlives the test.
    eventually([&] { return state_.finalizing->load() == 0; }, 60000);
    events::set_sink(nullptr);
    desk_.stop();
  }
  RecorderSettings settings() {
    RecorderSettings s;
    s.source = media::DisplaySource{0, "screen"};
    s.width = 640;
    s.height = 360;
    s.fps = 30;
    s.sizeAuto = false;
    s.bitrateMbps = 5;
    s.container = media::RecordingContainer::Split;
    s.allowSoftwareCodec = true;
    s.microphoneDevice = "";  // game sound only: no sound server here
    s.saveDir = dir_.path.string();
    return s;
  }
  Result<RecorderStatus> start(RecorderSettings s) {
    return runtime::block_on(commands::recorder_start(state_, std::move(s)));
  }
  std::optional<nlohmann::json> finalized(std::chrono::seconds limit = 60s) {
    std::optional<nlohmann::json> got;
    eventually(
        [&] {
          for (auto& e : sink_->take())
            if (e.name == "recorder:finalized") got = e.payload;
          return got.has_value();
        },
        static_cast<int>(std::chrono::milliseconds(limit).count()));
    return got;
  }

  media::e2e::XDesktop desk_;
  TempDir dir_;
  ScopedEnv ffmpeg_{"VARO_SHARE_FFMPEG_EXE", real_ffmpeg().string()};
  RecorderState state_;
  std::shared_ptr<events::RecordingSink> sink_;
};

TEST_F(RecorderStart, ARecordingToItsAnnouncedEnd) {
  auto s = settings();
  s.hotkeyStop = "S";  // cannot be parsed: the recording runs, the warning is stored
  auto st = start(s);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->phase, RecorderPhase::recording);
  ASSERT_TRUE(st->output_path);
  EXPECT_TRUE(st->encoder);
  EXPECT_FALSE(st->mic_audio_enabled);
  ASSERT_TRUE(eventually([&] { return commands::recorder_status(state_).frames_pushed > 30; }, 20000));
  std::this_thread::sleep_for(2s);
  const auto during = commands::recorder_status(state_);
  EXPECT_NE(during.hotkey_warning.value_or("").find("停止热键「S」无法解析"), std::string::npos)
      << during.hotkey_warning.value_or("");
  auto stopped = commands::recorder_stop(state_);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->phase, RecorderPhase::finalizing);
  EXPECT_FALSE(stopped->output_path);
  EXPECT_EQ(commands::recorder_stop(state_).error(), "当前没有进行中的录制");
  EXPECT_EQ(commands::recorder_status(state_).phase, RecorderPhase::finalizing);
  auto ev = finalized();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["phase"], "idle") << ev->dump();
  ASSERT_TRUE((*ev)["outputPath"].is_string());
  EXPECT_TRUE(fs::exists((*ev)["outputPath"].get<std::string>()));
  EXPECT_TRUE(eventually([&] { return commands::recorder_status(state_).phase == RecorderPhase::idle; }, 5000));
  EXPECT_EQ(pipes_left(), 0u);
  EXPECT_TRUE(ffmpeg_children().empty());
}

TEST_F(RecorderStart, AStartWhileOneRunsAndTwoAtOnceGiveOneRecording) {
  auto first = start(settings());
  ASSERT_TRUE(first) << first.error();
  const auto json_file = VARO_MUST(settings::settings_path());
  const std::string saved = read_file(json_file);
  auto other = settings();
  other.fps = 24;
  auto second = start(other);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "已有录制进行中，请先停止");
  EXPECT_EQ(read_file(json_file), saved) << "a refused start must not save the settings";
  ASSERT_TRUE(commands::recorder_stop(state_));
  ASSERT_TRUE(finalized());

  // Two starts together: exactly one records, the other is told one is running.
  auto a = std::async(std::launch::async, [&] { return start(settings()); });
  auto b = std::async(std::launch::async, [&] { return start(settings()); });
  auto ra = a.get(), rb = b.get();
  ASSERT_NE(ra.has_value(), rb.has_value()) << (ra ? "" : ra.error()) << " / " << (rb ? "" : rb.error());
  EXPECT_EQ((ra ? rb : ra).error(), "已有录制进行中，请先停止");
  EXPECT_EQ(commands::recorder_status(state_).phase, RecorderPhase::recording);
  ASSERT_TRUE(eventually([&] { return commands::recorder_status(state_).frames_pushed > 90; }, 20000));
  ASSERT_TRUE(commands::recorder_stop(state_));
  auto ev = finalized();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["phase"], "idle") << ev->dump();
}

TEST_F(RecorderStart, RefusalsLeaveNothingBehind) {
  const auto fake = fake_program(dir_ / "fake-ffmpeg", "#!/bin/sh\necho 'Encoders:'\nexit 0\n");
  struct Case {
    const char* name;
    std::function<void(RecorderSettings&)> change;
    std::optional<std::string> ffmpeg;
    std::string error_start;
  } cases[] = {
      {"no source", [](RecorderSettings& s) { s.source.reset(); }, std::nullopt, "未选择录制源（窗口或显示器）"},
      {"no ffmpeg", [](RecorderSettings&) {}, (dir_ / "missing-ffmpeg").string(),
       "VARO_SHARE_FFMPEG_EXE 指向的文件不存在："},
      {"no encoder", [](RecorderSettings&) {}, fake.string(), "当前组件里没有可用的 H.264 编码器"},
      {"process not running",
       [](RecorderSettings& s) {
         s.source = media::ProcessSource{"no-such-game.exe", "x"};
       },
       std::nullopt, "目标进程未运行：no-such-game.exe"},
  };
  for (const auto& c : cases) {
    std::optional<ScopedEnv> env;
    if (c.ffmpeg) env.emplace("VARO_SHARE_FFMPEG_EXE", *c.ffmpeg);
    auto s = settings();
    c.change(s);
    auto r = start(s);
    ASSERT_FALSE(r) << c.name;
    SCOPED_TRACE(r.error());
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << c.name << ": " << r.error();
    EXPECT_EQ(pipes_left(), 0u) << c.name;
    EXPECT_TRUE(ffmpeg_children().empty()) << c.name;
    EXPECT_EQ(commands::recorder_status(state_).phase, RecorderPhase::idle) << c.name;
  }
}

TEST(RecorderStartRules, FreeSpaceAndFragmentNames) {
  EXPECT_TRUE(commands::free_space_verdict(std::nullopt, 20'000'000));
  EXPECT_TRUE(commands::free_space_verdict(3'000'000'000, 20'000'000));
  EXPECT_EQ(commands::free_space_verdict(2'500'000'000, 20'000'000).error(),
            "保存位置剩余空间不足（剩 2.5 GB，建议至少 3.0 GB）");
  EXPECT_EQ(commands::free_space_verdict(268'435'456, 5'000'000).error(),
            "保存位置剩余空间不足（剩 0.3 GB，建议至少 0.8 GB）");
  EXPECT_EQ(commands::fragment_path("/v/VT_1.mp4", ".video.frag.mp4"), fs::path("/v/VT_1.video.frag.mp4"));
  EXPECT_EQ(commands::fragment_path("/v/.mp4", ".audio.frag.mp4"), fs::path("/v/.mp4.audio.frag.mp4"));
  const auto empty = commands::empty_status(0);
  EXPECT_EQ(empty.phase, RecorderPhase::idle);
  EXPECT_TRUE(empty.hotkey_ready);
  EXPECT_EQ(commands::empty_status(2).phase, RecorderPhase::finalizing);
}

}  // namespace
}  // namespace varo::recorder
