// A split recording's audio process fed the way a recording feeds it: game sound and microphone
// captured from a private sound server by the capture helper, paced into two pipes, encoded by
// ffmpeg into the audio fragment with a mixed track.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <thread>

#include "core/process.hpp"
#include "media/audio_tracks.hpp"
#include "media/encode/encoder_process.hpp"
#include "media/encode/ffmpeg_args.hpp"
#include "media/encode/ffmpeg_text.hpp"
#include "media/tests/recording_support.hpp"

namespace varo::recorder {
namespace {

using namespace media::testsupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Mean volume (dB) of one audio stream of a file, from ffmpeg's volumedetect.
double mean_volume(const fs::path& file, int stream) {
  // volumedetect reports in ffmpeg's log and the null muxer throws the sound away, so the answer
  // has to be parsed from the returned text.
  const std::string err = run_ffmpeg({"-hide_banner", "-nostats", "-i", file.string(), "-map",
                                      "0:a:" + std::to_string(stream), "-af", "volumedetect", "-f", "null", "-"});
  const auto at = err.find("mean_volume: ");
  // Far below the -50 dB asked for at the end, so a missing report fails that check just as
  // silence does.
  if (at == std::string::npos) return -999;
  // 13 is the length of the searched text, and stod stops at the blank before the unit: "-23.4 dB"
  // gives -23.4.
  return std::stod(err.substr(at + 13));
}

struct SoundServer {
  process::Child daemon;
};

// The order of the steps matters. The server runs before the captures start, the pipes exist
// before ffmpeg is given their paths, and both are connected before the feeders run.
TEST(AudioProcess, TwoTracksFromTheSoundServer) {
  auto pulse = process::find_in_path("pulseaudio");
  ASSERT_TRUE(pulse) << "pulseaudio is not installed";
  TempDir dir;
  fs::create_directories(dir / "run");
  ::chmod((dir / "run").c_str(), 0700);
  // Set before the server starts, so that it and the capture helpers inherit the private folder.
  // Clearing PULSE_SERVER keeps clients away from a server already named in the environment, and
  // the moved HOME keeps the user's own sound configuration out.
  ScopedEnv runtime("XDG_RUNTIME_DIR", (dir / "run").string());
  ScopedEnv server("PULSE_SERVER", std::nullopt);
  ScopedEnv home("HOME", dir.path.string());

  auto daemon = start_sound_server();
  ASSERT_TRUE(daemon) << daemon.error();

  const fs::path helper = LUMO_CAPTURE_EXE;
  auto game_run = media::capture::start_process_audio(helper, media::capture::AudioTarget{});
  ASSERT_TRUE(game_run) << game_run.error();
  auto mic_run = media::capture::start_microphone(helper, std::string("micsrc"));
  ASSERT_TRUE(mic_run) << mic_run.error();

  auto game_pipe = audio_pipe::create(audio_pipe::pipe_name(1, audio_pipe::Track::Game));
  auto mic_pipe = audio_pipe::create(audio_pipe::pipe_name(1, audio_pipe::Track::Mic));
  ASSERT_TRUE(game_pipe && mic_pipe);

  media::encode::ffmpeg_file::EncoderJob job;
  job.output = (dir / "rec.audio.frag.mp4").string();
  job.mix = true;
  job.tracks = {{game_pipe->path().string(), "游戏声音", true, false},
                {mic_pipe->path().string(), "麦克风", false, true}};
  job.features = media::encode::ffmpeg_file::probe_features(real_ffmpeg());
  auto proc = media::encode::ffmpeg_file::spawn_encoder(
      real_ffmpeg(), media::encode::ffmpeg_file::audio_process_args(job), false, "varo-rec-audio-err");
  ASSERT_TRUE(proc) << proc.error();

  // As a recording starts its tracks: the game pipe connects and is primed with 60 ms of silence,
  // and only then is the microphone pipe waited for.
  auto connect = [](const audio_pipe::AudioPipe& p) {
    // The tries are counted, so an ffmpeg that does not open its end fails the assertion instead
    // of being waited for without limit.
    for (int i = 0; i < 40; ++i)
      if (audio_pipe::try_connect(p)) return true;
    return false;
  };
  ASSERT_TRUE(connect(*game_pipe));
  // Three blocks make the 60 ms, so one stands for 20 ms; 3840 bytes is what 48 kHz stereo with 2
  // bytes a sample needs for that (48000 × 4 × 0.02).
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(audio_pipe::write(*game_pipe, media::audio_tracks::Block(3840, 0)).ok());
  ASSERT_TRUE(connect(*mic_pipe)) << "ffmpeg opens the second pipe without reading seconds of the first";

  // Both feeders share stop, pause and dropped, so one store ends both loops and one counter
  // covers both tracks. The live counters are separate, so that a dead track cannot hide behind
  // the other.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto pause = std::make_shared<std::atomic<bool>>(false);
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto game_live = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto mic_live = std::make_shared<std::atomic<std::uint64_t>>(0);
  media::audio_tracks::AudioFeeder gf{std::move(*game_run), stop, pause, game_live, dropped, *game_pipe};
  media::audio_tracks::AudioFeeder mf{std::move(*mic_run), stop, pause, mic_live, dropped, *mic_pipe};
  std::thread game_thread(media::audio_tracks::game_audio_loop, std::move(gf));
  std::thread mic_thread(media::audio_tracks::mic_audio_loop, std::move(mf));
  std::this_thread::sleep_for(5s);
  *stop = true;
  game_thread.join();
  mic_thread.join();
  // Closed only once both loops have ended, so nothing is still writing. The closed pipes are
  // ffmpeg's end of input, on which it finishes the file and exits.
  audio_pipe::close(*game_pipe);
  audio_pipe::close(*mic_pipe);
  // No value means that ffmpeg was still running after 8 s, which the next line tells apart from a
  // bad exit code.
  auto code = media::encode::ffmpeg_file::poll_exit(proc->process(), 8s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << media::encode::mf_encoder::stderr_tail_text(proc->stderr_tail());
  EXPECT_EQ(dropped->load(), 0u);
  EXPECT_GT(game_live->load(), 0u);
  EXPECT_GT(mic_live->load(), 0u);

  const fs::path out = job.output;
  const std::string d = describe(out);
  EXPECT_EQ(media::encode::ffmpeg_file::audio_stream_lines(d), 3u) << d;
  const std::vector<std::string> names{"混合（游戏+麦克风）", "游戏声音", "麦克风"};
  for (const auto& n : names) EXPECT_NE(d.find("handler_name    : " + n), std::string::npos) << n << "\n" << d;
  std::size_t defaults = 0;
  // Counts each marker in the description; a player needs exactly one default among the three
  // streams.
  for (auto p = d.find("(default)"); p != std::string::npos; p = d.find("(default)", p + 1)) ++defaults;
  EXPECT_EQ(defaults, 1u) << d;
  const auto secs = media::encode::ffmpeg_file::duration_from_probe(d);
  ASSERT_TRUE(secs);
  // The feeders ran for 5 s; the tolerance leaves room for the 60 ms of priming and for starting
  // and stopping the threads.
  EXPECT_NEAR(*secs, 5.0, 0.3);
  // Stream 0 is the mix, so the single tracks are 1 and 2. They are measured apart, because the
  // mix would be loud with only one of them working.
  const double game_db = mean_volume(out, 1), mic_db = mean_volume(out, 2);
  std::printf("audio fragment: %.2f s, game %.1f dB, microphone %.1f dB\n", *secs, game_db, mic_db);
  EXPECT_GT(game_db, -50.0) << "game sound";
  EXPECT_GT(mic_db, -50.0) << "microphone";
  daemon->kill();
}

}  // namespace
}  // namespace varo::recorder
