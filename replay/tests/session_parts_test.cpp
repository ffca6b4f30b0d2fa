// Parts of a running buffer on counters and a real pipe: the look that asks for a step down from
// the writer's lag, and a sound track whose pipe stops taking blocks for a while.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "core/testing/pipe_drain.hpp"
#include "media/tests/test_support.hpp"
#include "replay/loop_ticks.hpp"
#include "replay/sound_tracks.hpp"

namespace varo::replay::session {
namespace {

using namespace std::chrono_literals;
using media::testsupport::ScopedEnv;
using media::testsupport::TempDir;
namespace pace = media::encode::pace;

// Looks made one after another with no time between them: a window of seconds never passes, so
// only the writer's lag counter can ask for a step. A 1080p60 buffer at veryfast whose writer owes
// more at every look steps to the next preset while it owes a fraction of a second; one that keeps
// up, or works a stall off, does not step.
TEST(ReplayLook, AGrowingLagAsksForTheNextStepBeforeTheQueueFills) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> lags;
    int steps_at;  // -1: never
  };
  const Case cases[] = {
      {"keeping up", {0, 1, 0, 1, 0, 1, 1, 0, 1, 0, 1, 0}, -1},
      {"a stall worked off", {0, 50, 40, 30, 20, 10, 2, 1, 0, 1, 0, 1}, -1},
      {"falling behind", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SessionInputs in;
    in.settings.fps = 60;
    in.buffer_dir = dir.path;
    in.shared = std::make_shared<ReplayShared>();
    auto writer = std::make_shared<WriterCounters>();
    writer->origin_ns.store(Clock::now().time_since_epoch().count());
    CarriedSegments carried;
    ReplayFrameQueue queue(86, 0);
    LoopTicks t = loop_ticks(writer, 15, {"veryfast", 60}, carried);
    int at = -1;
    for (std::size_t i = 0; i < c.lags.size() && at < 0; ++i) {
      writer->lag.store(c.lags[i]);
      tick_status(in, queue, t);
      if (t.wanted) at = static_cast<int>(i);
    }
    EXPECT_EQ(at, c.steps_at);
    if (at >= 0) {
      EXPECT_EQ(t.wanted->step, pace::Step::faster_preset);
      EXPECT_EQ(t.wanted->settings.preset, "superfast");
      EXPECT_EQ(t.wanted->settings.fps, 60u);
    }
  }
}

// The pipe's reader (the segment writer's ffmpeg, held up by a loaded machine) takes nothing for
// longer than a write waits: the track keeps the blocks it could not write and writes them once
// the reader reads again, in order and each once, and the silence its pipe was owed goes first.
TEST(ReplayTrack, AStalledPipeDelaysTheSoundWithoutLosingIt) {
  TempDir dir;
  ScopedEnv runtime("XDG_RUNTIME_DIR", (dir / "run").string());
  std::filesystem::create_directories(dir / "run");
  auto pipe = audio_pipe::create(audio_pipe::pipe_name(100'777, audio_pipe::Track::Game));
  ASSERT_TRUE(pipe) << pipe.error();
  const int rfd = ::open(pipe->path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(rfd, 0);
  ASSERT_TRUE(audio_pipe::try_connect(*pipe));
  // One block of room: the stall shows at once instead of after the several a full-size pipe holds.
  ASSERT_GE(::fcntl(rfd, F_SETPIPE_SZ, 4096), 4096);

  constexpr std::uint32_t kOwed = 3;
  auto stats = std::make_shared<AudioTrackStats>();
  TrackArgs args;
  args.stop = std::make_shared<std::atomic<bool>>(false);
  args.stats = stats;
  args.pipe = std::make_shared<PipeSlot>(*pipe, kOwed);
  auto stop = args.stop;
  std::thread track([a = std::move(args)]() mutable { audio_track_loop("游戏声音", std::move(a)); });

  std::string got;
  auto read_now = [&] { varo::testing::read_available(rfd, got); };
  using varo::testing::wait_until;
  // Far more than the pipe holds, and several of its write waits, go by unread.
  EXPECT_TRUE(wait_until([&] { return stats->blocks_written.load() >= 60; }));
  EXPECT_TRUE(wait_until([&] {
    read_now();
    return got.size() >= (stats->blocks_written.load() + kOwed) * audio_pipe::kBlockBytes;
  })) << "the held blocks go once the reader reads";
  *stop = true;
  track.join();
  read_now();
  audio_pipe::close(*pipe);
  ::close(rfd);

  EXPECT_EQ(stats->write_failures.load(), 0u);
  EXPECT_GE(got.size(), (60 + kOwed) * audio_pipe::kBlockBytes);
  EXPECT_EQ(got.size() % audio_pipe::kBlockBytes, 0u) << "whole blocks";
}

}  // namespace
}  // namespace varo::replay::session
