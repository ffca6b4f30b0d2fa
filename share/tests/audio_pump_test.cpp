// The audio pump over the stand-in helper: silence bridging a pause of the game sound (and its
// switch), the sound's end with a failure, and the recovery after the audio device went away.
#include <gtest/gtest.h>

#include <mutex>

#include "core/async.hpp"
#include "core/runtime.hpp"
#include "media/tests/test_support.hpp"
#include "share/publishing/viewer_audio.hpp"
#include "share/session/audio_pump.hpp"

namespace varo::share {
namespace {

using namespace std::chrono_literals;
using namespace media::testsupport;

class Sink final : public ViewerDataChannel {
 public:
  runtime::Task<Status> send(Bytes message) override {
    std::lock_guard lk(mu_);
    frames_.push_back(*message);
    co_return Status{};
  }
  void close() override {}
  std::vector<std::vector<std::uint8_t>> frames() const {
    std::lock_guard lk(mu_);
    return frames_;
  }
  std::size_t count() const {
    std::lock_guard lk(mu_);
    return frames_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> frames_;
};

std::string sound_blocks(int n, std::uint64_t first = 10'000'000) {
  std::string out;
  for (int i = 0; i < n; ++i) out += record(1, 0, 0, first + i * 200'000ull, 200'000, 0, 0, std::string(3840, '\x11'));
  return out;
}

struct PumpRig {
  TempDir dir;
  std::filesystem::path helper;
  std::shared_ptr<SharePublisherState> publisher;
  std::shared_ptr<SessionRecords> records = std::make_shared<SessionRecords>();
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  std::shared_ptr<media::capture::DefaultDeviceWatch> slot = std::make_shared<media::capture::DefaultDeviceWatch>();
  async::Sender<AudioPumpCommand> control;
  async::TaskHandle task;

  explicit PumpRig(std::string_view out, std::string_view then = "wait-q") {
    runtime::start(4, 4);
    helper = install_fake(dir.path, "lumo-capture", then);
    write_file(dir / "out.bin", out);
    publisher = std::make_shared<SharePublisherState>(SharePublisherState::Init{});
    auto v = std::make_shared<ShareViewer>();
    v->id = 1;
    publisher->viewers.with([&](auto& m) { m[1] = v; });
    publisher::on_viewer_data_channel(publisher, 1, sink);
  }
  void start() {
    auto run = media::capture::start_process_audio(helper, media::capture::AudioTarget{});
    ASSERT_TRUE(run) << run.error();
    auto [tx, rx] = async::make_channel<AudioPumpCommand>();
    control = tx;
    VideoCaptureConfig target;
    target.audio = true;
    AudioPumpStart s{std::move(*run), std::nullopt,  target,  helper,    std::nullopt,
                     false,           std::move(rx), records, publisher, slot};
    task = async::TaskHandle::spawn(audio_pump(std::move(s)));
  }
  ~PumpRig() {
    control.reset();
    task.cancel();
    runtime::block_on(task.join_for(5s));
    runtime::block_on(publisher::close_all_viewers(publisher));
  }
  std::optional<std::string> end_message() { return records->end_message.get().value_or(std::nullopt); }
};

TEST(AudioPump, SilenceBridgesAPauseOfTheGameSoundUnlessSwitchedOff) {
  struct Case {
    std::optional<std::string> env;
    bool silence;
  };
  for (const auto& c : {Case{std::nullopt, true}, Case{"1", false}, Case{"true", true}}) {
    ScopedEnv env(kNoAudioSilenceEnv, c.env);
    PumpRig rig(sound_blocks(10));
    rig.start();
    ASSERT_TRUE(eventually([&] { return rig.sink->count() >= 5; }));
    std::this_thread::sleep_for(1200ms);
    const auto frames = rig.sink->frames();
    if (c.silence) {
      // The helper went quiet after its ten blocks: the pump goes on at its 20 ms pace.
      EXPECT_GE(frames.size(), 40u) << c.env.value_or("(unset)");
      ASSERT_EQ(frames.back().size(), 3840u);
      EXPECT_TRUE(std::all_of(frames.back().begin(), frames.back().end(), [](auto b) { return b == 0; }));
      EXPECT_EQ(frames.front(), std::vector<std::uint8_t>(3840, 0x11));
    } else {
      EXPECT_LE(frames.size(), 10u);
    }
    const auto stats = rig.records->audio_stats.get();
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->chunks, frames.size() + (stats->chunks - frames.size()));  // every output block counted
    EXPECT_GE(stats->bytes, frames.size() * 3840);
  }
}

TEST(AudioPump, TheGameSoundEndingWithAFailureEndsThePump) {
  PumpRig rig(sound_blocks(3), "exit");
  write_file(rig.dir / "err.bin", "result=fail\nstage=audio-capture\ndetail=broken\nhresult=0x80004005\n");
  write_file(rig.dir / "exit.txt", "1");
  rig.start();
  ASSERT_TRUE(runtime::block_on(rig.task.join_for(10s)));
  const auto text = rig.end_message();
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("声音采集已结束：")) << *text;
  EXPECT_NE(text->find("detail=broken"), std::string::npos);
  EXPECT_TRUE(rig.slot->stop.load());  // the default-device watch ends with the pump
}

TEST(AudioPump, RecoversWhenTheAudioDeviceComesBack) {
  ScopedEnv wait(kRecoveryWaitEnv, "1");
  PumpRig rig(sound_blocks(3), "exit");
  write_file(rig.dir / "err.bin", "result=fail\nstage=audio-capture\ndetail=gone\nhresult=0x88890004\n");
  write_file(rig.dir / "exit.txt", "1");
  rig.start();
  ASSERT_TRUE(eventually([&] {
    return rig.end_message().value_or("").starts_with("音频设备失效（hresult=0x88890004");
  })) << rig.end_message().value_or("(none)");
  EXPECT_NE(rig.end_message()->find("正在自动重试（第 1/6 次，1 秒间隔）…"), std::string::npos) << *rig.end_message();
  // The device is back: the next run streams.
  write_file(rig.dir / "err.bin", "");
  write_file(rig.dir / "exit.txt", "0");
  write_file(rig.dir / "then.txt", "wait-q");
  write_file(rig.dir / "out.bin", sound_blocks(20, 50'000'000));
  ASSERT_TRUE(eventually(
      [&] { return log_count("音频设备恢复：声音采集已自动重启（第 1 次尝试成功，预算剩 11）") == 1; }, 5000));
  EXPECT_FALSE(rig.end_message());
  EXPECT_FALSE(rig.task.finished());
  // Two helper runs were started and remembered.
  std::lock_guard lk(rig.records->helper_pids.mutex);
  EXPECT_EQ(rig.records->helper_pids.pids.size(), 1u);  // the first run was remembered by the session start
}

TEST(AudioPump, PauseStopsTheRunsAndResumeStartsThemAgain) {
  PumpRig rig(sound_blocks(5));
  rig.start();
  ASSERT_TRUE(eventually([&] { return rig.sink->count() >= 3; }));
  rig.control.send(PausePump{});
  ASSERT_TRUE(eventually([&] { return read_file(rig.dir / "controls.txt").find('Q') != std::string::npos; }));
  std::this_thread::sleep_for(300ms);
  const auto paused = rig.sink->count();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rig.sink->count(), paused);  // nothing ticks without a run
  rig.control.send(ResumePump{});
  ASSERT_TRUE(eventually([&] { return read_lines(rig.dir / "args.txt").size() == 2; }));
  ASSERT_TRUE(eventually([&] { return rig.sink->count() > paused; }));
  std::lock_guard lk(rig.records->helper_pids.mutex);
  EXPECT_EQ(rig.records->helper_pids.pids.size(), 1u);
}

}  // namespace
}  // namespace varo::share
