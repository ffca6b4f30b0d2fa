// recorder_start and the session commands as the recorder view calls them, on a private X
// desktop with real ffmpeg: a whole recording to "recorder:finalized", starts while one runs and
// two starts at once, and the refusals that must leave nothing behind.
#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/events.hpp"
#include "core/runtime.hpp"
#include "media/tests/recording_support.hpp"
#include "media/tests/x_desktop.hpp"
#include "platform/audio_pipe.hpp"
#include "recorder/session_commands.hpp"
#include "recorder/settings.hpp"
#include "recorder/tests/flash_game.hpp"

namespace varo::recorder {
namespace {

using namespace media::testsupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// No folder counts as no pipes, so the checks also hold when nothing has ever created one.
std::size_t pipes_left() {
  auto dir = audio_pipe::pipes_dir();
  if (!dir || !fs::exists(*dir)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(*dir), fs::directory_iterator()));
}

// A child can exit between being listed and being asked for its name; the empty fallback then
// leaves it out.
std::vector<int> ffmpeg_children() {
  std::vector<int> out;
  for (int pid : process::children_of(::getpid()))
    if (process::image_name(pid).value_or("") == "ffmpeg") out.push_back(pid);
  return out;
}

class RecorderStart : public ::testing::Test {
 protected:
  // If the desktop does not start, the fatal assertion skips the test body, but `TearDown` still
  // runs and has to cope with a state that never recorded.
  void SetUp() override {
    runtime::start();
    auto x = desk_.start(1280, 720);
    ASSERT_TRUE(x) << x.error();
    sink_ = std::make_shared<events::RecordingSink>();
    events::set_sink(sink_);
  }
  // The stop is refused when nothing is recording, which is normal after a test that stopped by
  // itself, so its result is dropped. The sink and the desktop go only after the wait, since a
  // recording that is still ending may use them.
  void TearDown() override {
    (void)commands::recorder_stop(state_);
    // The finalize thread announces the end; wait for it so nothing outlives the test.
    eventually([&] { return state_.finalizing->load() == 0; }, 60000);
    events::set_sink(nullptr);
    desk_.stop();
  }
  // A valid baseline that each test changes in one or two places. The small picture at 30 frames
  // per second gives the frame counts below a rough length in time: 30 frames are about one
  // second.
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
  // Blocks the calling thread until the start has succeeded or been refused, so it can be called
  // straight from a test or from two threads at once.
  Result<RecorderStatus> start(RecorderSettings s) {
    return runtime::block_on(commands::recorder_start(state_, std::move(s)));
  }
  // Returns the payload whatever phase it reports, so callers check for "idle" themselves; nothing
  // is returned when the limit passes. If one batch holds several such events, the last one wins.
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

  // Members are destroyed in reverse order, so `state_` goes before the ffmpeg setting, the
  // temporary folder and the desktop that a recording relies on.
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
  // The status is taken before the stop, while the recording still runs, to show that the unusable
  // hotkey left a warning without ending it.
  const auto during = commands::recorder_status(state_);
  EXPECT_NE(during.hotkey_warning.value_or("").find("停止热键「S」无法解析"), std::string::npos)
      << during.hotkey_warning.value_or("");
  // The stop returns without waiting for the file: its answer says finalizing and has no output
  // path. The path arrives later with the event.
  auto stopped = commands::recorder_stop(state_);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->phase, RecorderPhase::finalizing);
  EXPECT_FALSE(stopped->output_path);
  // A recording that is being finalized no longer counts as running, so a second stop is an error
  // and leaves the phase as it was.
  EXPECT_EQ(commands::recorder_stop(state_).error(), "当前没有进行中的录制");
  EXPECT_EQ(commands::recorder_status(state_).phase, RecorderPhase::finalizing);
  auto ev = finalized();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["phase"], "idle") << ev->dump();
  ASSERT_TRUE((*ev)["outputPath"].is_string());
  EXPECT_TRUE(fs::exists((*ev)["outputPath"].get<std::string>()));
  // The status is polled, so the test does not require it to turn idle at the very moment the
  // event is seen.
  EXPECT_TRUE(eventually([&] { return commands::recorder_status(state_).phase == RecorderPhase::idle; }, 5000));
  EXPECT_EQ(pipes_left(), 0u);
  EXPECT_TRUE(ffmpeg_children().empty());
}

TEST_F(RecorderStart, AStartWhileOneRunsAndTwoAtOnceGiveOneRecording) {
  auto first = start(settings());
  ASSERT_TRUE(first) << first.error();
  const auto json_file = VARO_MUST(settings::settings_path());
  // Read after the first start, so it holds the settings that start saved. The second request
  // differs in its frame rate, 24 instead of 30, so that a wrongful save would change the text.
  const std::string saved = read_file(json_file);
  auto other = settings();
  other.fps = 24;
  auto second = start(other);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "已有录制进行中，请先停止");
  EXPECT_EQ(read_file(json_file), saved) << "a refused start must not save the settings";
  ASSERT_TRUE(commands::recorder_stop(state_));
  // The first recording must be over before the race below, or both starts could be refused
  // because of it.
  ASSERT_TRUE(finalized());

  // Two starts together: exactly one records, the other is told one is running.
  auto a = std::async(std::launch::async, [&] { return start(settings()); });
  auto b = std::async(std::launch::async, [&] { return start(settings()); });
  auto ra = a.get(), rb = b.get();
  // Exactly one must have a value: this fails both when two recordings begin and when each start
  // refuses because of the other.
  ASSERT_NE(ra.has_value(), rb.has_value()) << (ra ? "" : ra.error()) << " / " << (rb ? "" : rb.error());
  EXPECT_EQ((ra ? rb : ra).error(), "已有录制进行中，请先停止");
  EXPECT_EQ(commands::recorder_status(state_).phase, RecorderPhase::recording);
  ASSERT_TRUE(eventually([&] { return commands::recorder_status(state_).frames_pushed > 90; }, 20000));
  ASSERT_TRUE(commands::recorder_stop(state_));
  auto ev = finalized();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["phase"], "idle") << ev->dump();
}

// What a start needs to know of ffmpeg (its encoder listing, the trial encodes that choose the
// encoder, its muxer and filter options) is found at start-up in the background: the first press
// of a run then starts nothing but the recording's own encoders, and its picture waits for none of
// it (the trials alone took a second and more).
TEST_F(RecorderStart, TheFirstPressAfterStartUpRunsNoEncoderCheck) {
  // The wrapper appends its arguments to the log and then replaces itself with the real ffmpeg, so
  // runs are recorded while the work is still done.
  const fs::path runs = dir_ / "ffmpeg-runs";
  const auto wrapper = fake_program(dir_ / "ffmpeg", fmt::format("#!/bin/sh\necho \"$*\" >> '{}'\nexec '{}' \"$@\"\n",
                                                                 runs.string(), real_ffmpeg().string()));
  // Set before `prepare_start`, so that the checks made at start-up go through the wrapper and
  // into the log as well.
  const ScopedEnv through_wrapper("VARO_SHARE_FFMPEG_EXE", wrapper.string());
  commands::prepare_start(settings());
  const auto lines = [&] {
    std::vector<std::string> out;
    std::istringstream in(read_file(runs));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(line);
    return out;
  };
  // Lines before this index belong to start-up, and everything from it on was run by the press or
  // later. The count is taken once `prepare_start` has returned.
  const std::size_t at_start_up = lines().size();
  EXPECT_GT(at_start_up, 0u) << "start-up looked at ffmpeg";
  auto game = FlashGame::start(dir_.path, false);
  ASSERT_TRUE(game) << game.error();
  // Taken before the start is called, so the printed lag includes the time the start itself needs.
  const auto press_at = steady_ns(std::chrono::steady_clock::now());
  auto st = start(settings());
  ASSERT_TRUE(st) << st.error();
  ASSERT_TRUE(eventually([&] { return commands::recorder_status(state_).frames_pushed > 30; }, 20000));
  ASSERT_TRUE(commands::recorder_stop(state_));
  auto ev = finalized();
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)["phase"], "idle") << ev->dump();
  game->kill();
  // The lag is only printed, never asserted, so a slow machine does not fail the test.
  if (const auto span = game->span((*ev)["outputPath"].get<std::string>(), 640, press_at))
    std::printf("the first press's file starts %.3f s after the press\n", span->start_lag);
  // Up to the picture's encoder (which reads its standard input), the press ran the recording's
  // sound process alone (which reads the sound pipes); what runs after it finishes the file.
  const auto all = lines();
  std::size_t i = at_start_up;
  for (; i < all.size() && all[i].find("pipe:0") == std::string::npos; ++i)
    EXPECT_NE(all[i].find("-f s16le"), std::string::npos) << "run by the press before its picture: " << all[i];
  EXPECT_LT(i, all.size()) << "the picture's encoder ran";
}

TEST_F(RecorderStart, RefusalsLeaveNothingBehind) {
  // This program runs and exits with success but lists no encoder, so the refusal comes from the
  // missing encoder and not from a failed launch.
  const auto fake = fake_program(dir_ / "fake-ffmpeg", "#!/bin/sh\necho 'Encoders:'\nexit 0\n");
  // Each row breaks one thing in the valid baseline. An empty `ffmpeg` keeps the real program, and
  // `error_start` is only the beginning of the message because some messages go on, for example
  // with a path.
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
    // Created anew for each row, so a replaced ffmpeg path applies to that row alone.
    std::optional<ScopedEnv> env;
    if (c.ffmpeg) env.emplace("VARO_SHARE_FFMPEG_EXE", *c.ffmpeg);
    auto s = settings();
    c.change(s);
    auto r = start(s);
    ASSERT_FALSE(r) << c.name;
    SCOPED_TRACE(r.error());
    // `rfind` with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << c.name << ": " << r.error();
    EXPECT_EQ(pipes_left(), 0u) << c.name;
    EXPECT_TRUE(ffmpeg_children().empty()) << c.name;
    EXPECT_EQ(commands::recorder_status(state_).phase, RecorderPhase::idle) << c.name;
  }
}

TEST(RecorderStartRules, FreeSpaceAndFragmentNames) {
  // Unknown free space does not block a start. The advised amount grows with the second argument:
  // 3.0 GB for 20,000,000 and 0.8 GB for 5,000,000. Having exactly the advised 3,000,000,000 bytes
  // is enough, and sizes are shown in decimal gigabytes, so 268,435,456 bytes read as 0.3 GB.
  EXPECT_TRUE(commands::free_space_verdict(std::nullopt, 20'000'000));
  EXPECT_TRUE(commands::free_space_verdict(3'000'000'000, 20'000'000));
  EXPECT_EQ(commands::free_space_verdict(2'500'000'000, 20'000'000).error(),
            "保存位置剩余空间不足（剩 2.5 GB，建议至少 3.0 GB）");
  EXPECT_EQ(commands::free_space_verdict(268'435'456, 5'000'000).error(),
            "保存位置剩余空间不足（剩 0.3 GB，建议至少 0.8 GB）");
  EXPECT_EQ(commands::fragment_path("/v/VT_1.mp4", ".video.frag.mp4"), fs::path("/v/VT_1.video.frag.mp4"));
  // A name that is only ".mp4" has no extension by the filesystem library's rules, so the suffix
  // is added to it instead of replacing it.
  EXPECT_EQ(commands::fragment_path("/v/.mp4", ".audio.frag.mp4"), fs::path("/v/.mp4.audio.frag.mp4"));
  // The argument is the number of recordings still being finalized: 0 gives idle and 2 gives
  // finalizing.
  const auto empty = commands::empty_status(0);
  EXPECT_EQ(empty.phase, RecorderPhase::idle);
  EXPECT_TRUE(empty.hotkey_ready);
  EXPECT_EQ(commands::empty_status(2).phase, RecorderPhase::finalizing);
}

}  // namespace
}  // namespace varo::recorder
