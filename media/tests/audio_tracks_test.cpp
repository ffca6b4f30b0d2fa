// Pacing of audio blocks on a fake clock, and a feeder writing into a real pipe read by ffmpeg.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "core/process.hpp"
#include "core/testing/pipe_drain.hpp"
#include "media/audio_tracks.hpp"
#include "media/tests/recording_support.hpp"

namespace varo::media::audio_tracks {
namespace {

using namespace testsupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

Block tone(std::uint8_t v) { return Block(kBlockBytes, v); }

// Calls next_block as a feeder pass would at `now`; returns the blocks handed out.
std::vector<Block> pass(PacedAudioQueue& q, Clock::time_point now) {
  std::vector<Block> out;
  while (auto b = next_block(q, now)) out.push_back(std::move(*b));
  return out;
}

TEST(Pacer, BurstIsTrimmedToTwo) {
  PacedAudioQueue q;
  const auto t0 = Clock::time_point{} + 100s;
  for (int i = 1; i <= 10; ++i) queue_block(q, tone(static_cast<std::uint8_t>(i)));
  auto out = pass(q, t0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(q.pace_dropped, 8u);
  EXPECT_EQ(out[0][0], 9) << "the two newest survive";
  EXPECT_EQ(q.blocks.size(), 1u);
  EXPECT_FALSE(q.starved);
  out = pass(q, t0 + 20ms);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0][0], 10);
  out = pass(q, t0 + 40ms);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], Block(kBlockBytes, 0)) << "nothing queued: silence";
  EXPECT_TRUE(q.starved);
  EXPECT_TRUE(pass(q, t0 + 50ms).empty()) << "not due yet";
}

TEST(Pacer, StallsAreMadeUpUntilThePictureGivesUpToo) {
  PacedAudioQueue q;
  const auto t0 = Clock::time_point{} + 100s;
  EXPECT_EQ(pass(q, t0).size(), 1u);
  // Half a second without a pass (a pause, a busy machine): every missed block at once.
  EXPECT_EQ(pass(q, t0 + 20ms + 500ms).size(), 26u);
  EXPECT_EQ(pass(q, t0 + 540ms).size(), 1u);
  // Three seconds starved (a loaded machine): the picture keeps those slots, so the sound makes
  // them up too.
  const auto starved = t0 + 540ms + 3s;
  EXPECT_EQ(pass(q, starved).size(), 150u);
  // Over half a minute (a process held still): pacing starts again from now, no burst.
  const auto later = starved + 31s;
  EXPECT_EQ(pass(q, later).size(), 1u);
  EXPECT_EQ(pass(q, later + 19ms).size(), 0u);
  EXPECT_EQ(pass(q, later + 20ms).size(), 1u);
}

TEST(Pacer, ArrivalQueueHoldsAtMostFourSeconds) {
  PacedAudioQueue q;
  for (int i = 0; i < 250; ++i) queue_block(q, tone(static_cast<std::uint8_t>(i)));
  EXPECT_EQ(q.blocks.size(), 200u);
  EXPECT_EQ(q.blocks.front()[0], 50);
}

// A feeder with no helper run writes silence every 20 ms; ffmpeg reads the pipe into a file.
TEST(Feeder, SilenceWithoutHelperAndDroppedWrites) {
  TempDir dir;
  ScopedEnv runtime("XDG_RUNTIME_DIR", (dir / "run").string());
  fs::create_directories(dir / "run");
  auto pipe = audio_pipe::create(audio_pipe::pipe_name(7, audio_pipe::Track::Game));
  ASSERT_TRUE(pipe) << pipe.error();
  process::Spec spec{.program = real_ffmpeg(),
                     .args = {"-hide_banner",
                              "-loglevel",
                              "error",
                              "-nostdin",
                              "-f",
                              "s16le",
                              "-ar",
                              "48000",
                              "-ac",
                              "2",
                              "-probesize",
                              "32",
                              "-analyzeduration",
                              "0",
                              "-i",
                              pipe->path().string(),
                              "-f",
                              "s16le",
                              "-y",
                              (dir / "out.raw").string()}};
  spec.pipe_stdin = spec.pipe_stdout = false;
  auto reader = process::spawn(spec);
  ASSERT_TRUE(reader) << reader.error();
  bool connected = false;
  for (int i = 0; i < 40 && !connected; ++i) connected = audio_pipe::try_connect(*pipe);
  ASSERT_TRUE(connected);

  AudioFeeder f;
  f.stop = std::make_shared<std::atomic<bool>>(false);
  f.pause = std::make_shared<std::atomic<bool>>(false);
  f.non_silent = std::make_shared<std::atomic<std::uint64_t>>(0);
  f.audio_dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  f.pipe = *pipe;
  auto stop = f.stop;
  auto non_silent = f.non_silent;
  auto dropped = f.audio_dropped;
  const auto started = Clock::now();
  std::thread t(game_audio_loop, std::move(f));
  std::this_thread::sleep_for(1s);
  *stop = true;
  t.join();
  const auto ran = Clock::now() - started;
  audio_pipe::close(*pipe);
  ASSERT_TRUE(reader->wait_for(10s)) << "the reader sees the end of its input";
  const std::string raw = read_file(dir / "out.raw");
  EXPECT_EQ(raw.size() % kBlockBytes, 0u);
  // One block per 20 ms of the feeder's run, never more (no burst).
  EXPECT_GE(raw.size(), 10 * kBlockBytes);
  EXPECT_LE(raw.size() / kBlockBytes, static_cast<std::size_t>(ran / kBlockPeriod) + 2);
  EXPECT_EQ(raw.find_first_not_of('\0'), std::string::npos);
  EXPECT_EQ(non_silent->load(), 0u);
  EXPECT_EQ(dropped->load(), 0u);

  // A pipe nobody connected: every block is lost, counted, and reported at the first failure.
  auto lonely = audio_pipe::create(audio_pipe::pipe_name(8, audio_pipe::Track::Mic));
  ASSERT_TRUE(lonely);
  const auto before =
      log_count("麦克风音频写入失败：累计 1 块（首块=#1 原因=NotConnected），本块=#1 原因=NotConnected");
  AudioFeeder g;
  g.stop = std::make_shared<std::atomic<bool>>(false);
  g.pause = std::make_shared<std::atomic<bool>>(false);
  g.non_silent = std::make_shared<std::atomic<std::uint64_t>>(0);
  g.audio_dropped = dropped;
  g.pipe = *lonely;
  auto stop2 = g.stop;
  std::thread t2(mic_audio_loop, std::move(g));
  std::this_thread::sleep_for(300ms);
  *stop2 = true;
  t2.join();
  audio_pipe::close(*lonely);
  EXPECT_GE(dropped->load(), 10u);
  EXPECT_EQ(log_count("麦克风音频写入失败：累计 1 块（首块=#1 原因=NotConnected），本块=#1 原因=NotConnected"),
            before + 1);
}

// A reader that stops reading for a while (an audio process a loaded machine starves) only delays
// the sound: every paced block reaches it in order once it reads again, also those still held when
// the recording stops, and the sound a track owed from before its feeder started (seconds of it
// when the sound process was slow to open its pipes). One that never reads again loses what it did
// not take, counted and told.
TEST(Feeder, StalledReaderDelaysTheSoundWithoutLosingIt) {
  struct Case {
    const char* name;
    bool reads_again;
    std::size_t owed;  // blocks the track owes at the feeder's start
  };
  for (const Case c : {Case{"reads again", true, 0}, Case{"never reads again", false, 0},
                       Case{"owes seconds at its start", true, 300}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScopedEnv runtime("XDG_RUNTIME_DIR", (dir / "run").string());
    fs::create_directories(dir / "run");
    auto pipe = audio_pipe::create(audio_pipe::pipe_name(9 + c.owed + c.reads_again, audio_pipe::Track::Game));
    ASSERT_TRUE(pipe) << pipe.error();
    const int rfd = ::open(pipe->path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(rfd, 0);
    ASSERT_TRUE(audio_pipe::try_connect(*pipe));
    // One block of room: the stall shows within a second instead of after the five a full-size
    // pipe holds.
    ASSERT_GE(::fcntl(rfd, F_SETPIPE_SZ, 4096), 4096);

    AudioFeeder f;
    f.stop = std::make_shared<std::atomic<bool>>(false);
    f.pause = std::make_shared<std::atomic<bool>>(false);
    f.non_silent = std::make_shared<std::atomic<std::uint64_t>>(0);
    f.audio_dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
    f.paced = std::make_shared<std::atomic<std::uint64_t>>(0);
    f.written = std::make_shared<std::atomic<std::uint64_t>>(0);
    f.pipe = *pipe;
    f.owed.assign(c.owed, Block(kBlockBytes, 7));
    // Owed up to now: the pacing goes on from here, whenever the thread first runs.
    f.paced_from = Clock::now();
    auto stop = f.stop;
    auto dropped = f.audio_dropped, paced = f.paced, written = f.written;
    const auto lost_before = log_count("游戏声音收尾时 ");
    std::thread t(game_audio_loop, std::move(f));

    std::string got;
    auto read_now = [&] { varo::testing::read_available(rfd, got); };
    using varo::testing::wait_until;
    // Not read until far more than the pipe holds is paced: the rest waits in the feeder.
    EXPECT_TRUE(wait_until([&] { return paced->load() >= 40; }));
    EXPECT_LE(written->load(), 2u);
    if (c.reads_again) {
      read_now();
      EXPECT_TRUE(wait_until([&] {
        read_now();
        return written->load() >= 40;
      })) << "the held blocks go once the reader reads";
      // Stalled again at the stop: the feeder writes out what it holds while it is read.
      EXPECT_TRUE(wait_until([&] { return paced->load() + c.owed >= written->load() + 20; }));
    }
    *stop = true;
    // Read to the end of the input (the feeder has returned and closed the pipe), within a bound.
    std::thread reader;
    if (c.reads_again)
      reader = std::thread([&] {
        for (int i = 0; i < 4000; ++i) {
          pollfd p{rfd, POLLIN, 0};
          if (::poll(&p, 1, 5) > 0) {
            char buf[65536];
            const ssize_t n = ::read(rfd, buf, sizeof buf);
            if (n == 0) return;
            if (n > 0) got.append(buf, static_cast<std::size_t>(n));
          }
        }
      });
    t.join();
    audio_pipe::close(*pipe);
    if (reader.joinable()) reader.join();
    read_now();
    ::close(rfd);

    EXPECT_EQ(got.size(), written->load() * kBlockBytes) << "whole blocks, each once";
    EXPECT_EQ(written->load() + dropped->load(), paced->load() + c.owed);
    EXPECT_EQ(got.find_first_not_of('\x07'), std::min(got.size(), c.owed * kBlockBytes)) << "owed sound first";
    if (c.reads_again) {
      EXPECT_EQ(dropped->load(), 0u);
      EXPECT_EQ(log_count("游戏声音收尾时 "), lost_before);
    } else {
      EXPECT_GE(dropped->load(), 38u);
      EXPECT_EQ(log_count("游戏声音收尾时 "), lost_before + 1);
    }
  }
}

}  // namespace
}  // namespace varo::media::audio_tracks
