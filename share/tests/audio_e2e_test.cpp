// The share's sound end to end on a private PulseAudio: the real capture helper records a test
// tone from the "game" sink and a second tone through a test microphone; the audio pump mixes and
// encodes them and two stand-in viewers (one Opus, one PCM) receive the blocks on their data
// channels. Also: the playback device going away and coming back.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <mutex>
#include <regex>
#include <set>

#include "core/async.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "core/testing/tone.hpp"
#include "media/tests/private_pulse.hpp"
#include "media/tests/test_support.hpp"
#include "share/publishing/stand_in_peer.hpp"
#include "share/publishing/viewer_audio.hpp"
#include "share/session/audio_pump.hpp"
#include "share/session/session_commands.hpp"

namespace varo::share {
namespace {

using namespace std::chrono_literals;
using namespace media::testsupport;
using Clock = std::chrono::steady_clock;

struct Arrival {
  std::vector<std::uint8_t> bytes;
  Clock::time_point at;
};

class Sink final : public ViewerDataChannel {
 public:
  runtime::Task<Status> send(Bytes message) override {
    std::lock_guard lk(mu_);
    frames_.push_back(Arrival{*message, Clock::now()});
    co_return Status{};
  }
  void close() override {}
  std::vector<Arrival> frames() const {
    std::lock_guard lk(mu_);
    return frames_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Arrival> frames_;
};

using Pulse = PrivatePulse;

std::vector<std::int16_t> decode(const std::vector<Arrival>& frames, std::size_t from, std::size_t to) {
  int err = 0;
  OpusDecoder* d = opus_decoder_create(48000, 2, &err);
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& f = frames[i].bytes;
    if (f.size() <= 3 || f[0] != 0x02) continue;
    std::int16_t pcm[960 * 2];
    const int n = opus_decode(d, f.data() + 3, static_cast<opus_int32>(f.size() - 3), pcm, 960, 0);
    if (n > 0 && i >= from && i < to) out.insert(out.end(), pcm, pcm + 2 * n);
  }
  opus_decoder_destroy(d);
  return out;
}

// Energy of one frequency in the left channel, normalised by length.
double level(const std::vector<std::int16_t>& stereo, double hz) {
  const double a = varo::testing::tone_amplitude(stereo, hz);
  return a * a;
}

struct Viewers {
  std::shared_ptr<SharePublisherState> st = std::make_shared<SharePublisherState>(SharePublisherState::Init{});
  std::shared_ptr<Sink> opus = std::make_shared<Sink>();
  std::shared_ptr<Sink> pcm = std::make_shared<Sink>();
  Viewers() {
    for (std::uint64_t id : {1, 2}) {
      auto v = std::make_shared<ShareViewer>();
      v->id = id;
      v->opus = id == 1;
      st->viewers.with([&](auto& m) { m[id] = v; });
      publisher::on_viewer_data_channel(st, id, id == 1 ? opus : pcm);
    }
  }
  ~Viewers() { runtime::block_on(publisher::close_all_viewers(st)); }
};

struct RunningPump {
  async::Sender<AudioPumpCommand> control;
  async::TaskHandle task;
  std::shared_ptr<SessionRecords> records = std::make_shared<SessionRecords>();
  RunningPump(std::optional<media::capture::HelperStream> game, std::optional<media::capture::HelperStream> mic,
              std::shared_ptr<SharePublisherState> st) {
    auto [tx, rx] = async::make_channel<AudioPumpCommand>();
    control = tx;
    VideoCaptureConfig target;
    target.audio = true;
    const bool with_mic = mic.has_value();
    AudioPumpStart s{std::move(game), std::move(mic), target,  LUMO_CAPTURE,  std::string("testmic"),
                     with_mic,        std::move(rx),  records, std::move(st), nullptr};
    task = async::TaskHandle::spawn(audio_pump(std::move(s)));
  }
  ~RunningPump() {
    control.reset();
    task.cancel();
    runtime::block_on(task.join_for(5s));
  }
};

TEST(SoundE2E, ToneAndMicrophoneReachEachViewerOnceAsOpusAndPcm) {
  runtime::start(4, 4);
  Pulse pulse;
  ASSERT_TRUE(pulse.up());
  ASSERT_TRUE(pulse.load_sink("game"));
  ASSERT_TRUE(pulse.load_sink("micsink"));
  ASSERT_TRUE(pulse.pactl({"load-module", "module-virtual-source", "source_name=testmic", "master=micsink.monitor"}));
  ASSERT_TRUE(pulse.pactl({"set-default-sink", "game"}));
  ASSERT_TRUE(pulse.play(440, "game"));
  ASSERT_TRUE(pulse.play(1000, "micsink"));

  Viewers viewers;
  auto game = media::capture::start_process_audio(LUMO_CAPTURE, media::capture::AudioTarget{});
  ASSERT_TRUE(game) << game.error();
  auto mic = media::capture::start_microphone(LUMO_CAPTURE, std::string("testmic"));
  ASSERT_TRUE(mic) << mic.error();
  const auto lines_before = log_count("发送节奏[音频]");
  RunningPump pump(std::move(*game), std::move(*mic), viewers.st);

  ASSERT_TRUE(eventually([&] { return viewers.opus->frames().size() >= 150; }, 15000));
  pulse.stop(1000);  // the microphone goes quiet: the game tone alone
  ASSERT_TRUE(eventually([&] { return log_count("发送节奏[音频]") > lines_before; }, 10000));
  // Until the microphone's tail has left the mix (a loaded machine delivers it late).
  ASSERT_TRUE(eventually(
      [&] {
        const auto f = viewers.opus->frames();
        const auto tail = decode(f, f.size() - 25, f.size());
        return level(tail, 1000) * 100 < level(tail, 440);
      },
      10000));
  std::this_thread::sleep_for(1000ms);

  const auto frames = viewers.opus->frames();
  const auto pcm = viewers.pcm->frames();
  ASSERT_GE(frames.size(), 200u);
  // About 50 blocks a second, each sequence number once and in order.
  std::set<std::uint16_t> seqs;
  std::optional<std::uint16_t> previous;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ASSERT_GT(frames[i].bytes.size(), 3u);
    ASSERT_EQ(frames[i].bytes[0], 0x02);
    const auto seq = static_cast<std::uint16_t>((frames[i].bytes[1] << 8) | frames[i].bytes[2]);
    EXPECT_TRUE(seqs.insert(seq).second) << "sequence " << seq << " twice";
    if (previous) {
      EXPECT_EQ(seq, static_cast<std::uint16_t>(*previous + 1));
    }
    previous = seq;
  }
  const double seconds = std::chrono::duration<double>(frames.back().at - frames[50].at).count();
  EXPECT_NEAR((frames.size() - 51) / seconds, 50.0, 5.0);
  EXPECT_NEAR(static_cast<double>(pcm.size()), static_cast<double>(frames.size()), 3.0);  // taken a moment apart
  for (const auto& f : pcm) ASSERT_EQ(f.bytes.size(), 3840u);

  // While both played, both tones are in the mix; the game tone alone measures 440 Hz.
  const auto both = decode(frames, 50, 130);
  EXPECT_GT(level(both, 440), 20 * level(both, 700));
  EXPECT_GT(level(both, 1000), 20 * level(both, 700));
  const auto alone = decode(frames, frames.size() - 50, frames.size());
  EXPECT_NEAR(varo::testing::strongest_frequency(alone), 440.0, 440.0 * 0.02);

  // The statistics line counts the microphone blocks received and mixed.
  const std::string log = log_text();
  const std::regex mic_counts("麦克风 收到 (\\d+) 混入 (\\d+) 错位丢 (\\d+)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, mic_counts));
  // At least a second's worth of microphone blocks each (the first line may cover little more than
  // the start on a loaded machine).
  EXPECT_GT(std::stoi(m[1]), 50);
  EXPECT_GT(std::stoi(m[2]), 50);
  const auto stats = pump.records->audio_stats.get();
  EXPECT_GE(stats->chunks, frames.size());
}

TEST(SoundE2E, ThePlaybackDeviceGoingAwayAndComingBackIsRecovered) {
  runtime::start(4, 4);
  ScopedEnv wait(kRecoveryWaitEnv, "2");
  Pulse pulse;
  ASSERT_TRUE(pulse.up());
  auto sink = pulse.load_sink("game");
  ASSERT_TRUE(sink);
  ASSERT_TRUE(pulse.play(440, "game"));
  Viewers viewers;
  auto game = media::capture::start_process_audio(LUMO_CAPTURE, media::capture::AudioTarget{});
  ASSERT_TRUE(game) << game.error();
  const auto recovered = log_count("音频设备恢复：声音采集已自动重启");
  RunningPump pump(std::move(*game), std::nullopt, viewers.st);
  ASSERT_TRUE(eventually([&] { return viewers.opus->frames().size() >= 50; }, 10000));

  ASSERT_TRUE(pulse.pactl({"unload-module", *sink}));
  auto status = [&] { return pump.records->end_message.get().value_or(std::nullopt).value_or(""); };
  ASSERT_TRUE(eventually([&] { return status().starts_with("音频设备失效（"); }, 10000)) << status();
  ASSERT_TRUE(pulse.load_sink("game"));
  ASSERT_TRUE(pulse.pactl({"set-default-sink", "game"}));
  ASSERT_TRUE(pulse.play(440, "game"));
  ASSERT_TRUE(eventually([&] { return log_count("音频设备恢复：声音采集已自动重启") > recovered; }, 15000)) << status();
  EXPECT_EQ(status(), "");
  const auto after = viewers.opus->frames().size();
  EXPECT_TRUE(eventually([&] { return viewers.opus->frames().size() >= after + 50; }, 10000));
  EXPECT_FALSE(pump.task.finished());
}

// A whole share with sound: the stand-in helper serves the probe and the picture, the real helper
// the sound; a stand-in viewer takes the Opus track and a data channel.
// With `track_only` (VARO_SHARE_NO_DC_AUDIO) only the Opus track carries the sound.
void share_with_sound(bool track_only) {
  runtime::start(4, 4);
  std::optional<ScopedEnv> no_dc;
  if (track_only) no_dc.emplace(kNoDcAudioEnv, "1");
  Pulse pulse;
  ASSERT_TRUE(pulse.up());
  ASSERT_TRUE(pulse.load_sink("game"));
  ASSERT_TRUE(pulse.play(440, "game"));
  TempDir fake_dir, dispatch_dir;
  const auto fake = install_fake(fake_dir.path, "lumo-capture", "wait-q");
  write_file(fake_dir / "probe.out",
             R"({"protocol":7,"platform":"linux","platformBuild":"x","videoCapture":true,"systemAudio":true,)"
             R"("processAudio":true,"softwareVP8":true,"adapters":[]})");
  write_file(fake_dir / "out.bin", record(3, 0, 0, 0, 0, 0, 0, R"({"state":"active","width":1280,"height":720})"));
  const auto helper = dispatch_dir / "lumo-capture";
  write_file(helper, "#!/bin/sh\ncase \"$1\" in --capture-audio|--capture-microphone) exec \"" LUMO_CAPTURE
                     "\" \"$@\";; esac\nexec \"" +
                         fake.string() + "\" \"$@\"\n");
  std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
  ScopedEnv exe("VARO_SHARE_CAPTURE_EXE", helper.string());
  set_viewer_peer_factory(stand_in::make_factory());

  nlohmann::json request = nlohmann::json::parse(
      R"({"kind":"display","sourceId":"0","resolution":"720p","fps":30,"bitrate":4000000,"preference":"balanced",
          "codec":"h264","videoSource":"sidecar","bindAddress":"127.0.0.1","room":"sound-1","audio":true})");
  auto started = runtime::block_on(commands::share_start(request));
  ASSERT_TRUE(started) << started.error();
  std::shared_ptr<SharePublisherState> pub;
  SESSION_SLOT.with([&](auto& s) { pub = s->publisher; });
  auto viewer = runtime::block_on(publisher::create_viewer_peer(pub, "v=0\r\n", true));
  ASSERT_TRUE(viewer) << viewer.error();
  auto sink = std::make_shared<Sink>();
  publisher::on_viewer_data_channel(pub, viewer->viewer_id, sink);
  const auto packets_before = stand_in::audio_packets_received();

  if (track_only) {
    ASSERT_TRUE(eventually([&] { return stand_in::audio_packets_received() - packets_before >= 100; }, 15000));
    EXPECT_TRUE(sink->frames().empty());
    (void)runtime::block_on(commands::share_stop());
    set_viewer_peer_factory(nullptr);
    return;
  }
  ASSERT_TRUE(eventually([&] { return sink->frames().size() >= 100; }, 15000));
  auto status = nlohmann::json::parse(commands::share_status().dump());
  EXPECT_EQ(status["audioEnabled"], true);
  EXPECT_EQ(status["audioViewers"], 1);
  EXPECT_GE(status["audioChunks"].get<std::uint64_t>(), 100u);
  EXPECT_EQ(status["audioBytes"].get<std::uint64_t>(), status["audioChunks"].get<std::uint64_t>() * 3840);
  EXPECT_GE(status["publisher"]["audioChunksSent"].get<std::uint64_t>(), 100u);
  EXPECT_GE(status["publisher"]["audioDcSent"].get<std::uint64_t>(), 100u);
  EXPECT_GE(stand_in::audio_packets_received() - packets_before, 100u);
  EXPECT_GE(status["publisher"]["audioPacketsWritten"].get<std::uint64_t>(), 100u);
  EXPECT_FALSE(status["message"].is_string()) << status["message"];
  const auto decoded = decode(sink->frames(), 50, sink->frames().size());
  EXPECT_NEAR(varo::testing::strongest_frequency(decoded), 440.0, 440.0 * 0.02);

  std::vector<std::uint32_t> pids;
  SESSION_SLOT.with([&](auto& s) {
    std::lock_guard lk(s->records->helper_pids.mutex);
    pids = s->records->helper_pids.pids;
  });
  ASSERT_EQ(pids.size(), 2u);
  (void)runtime::block_on(commands::share_stop());
  set_viewer_peer_factory(nullptr);
  for (auto pid : pids) EXPECT_TRUE(eventually([&] { return !process::alive(static_cast<int>(pid)); }));
}

TEST(SoundE2E, AShareWithSoundReachesItsViewerAndReportsItsFigures) { share_with_sound(false); }

TEST(SoundE2E, TrackOnlySoundSkipsTheDataChannel) { share_with_sound(true); }

}  // namespace
}  // namespace varo::share
