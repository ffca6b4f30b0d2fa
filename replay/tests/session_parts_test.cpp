// Parts of a running buffer on counters and a real pipe: a sound track whose pipe stops taking
// blocks for a while.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "media/tests/test_support.hpp"
#include "replay/sound_tracks.hpp"

namespace varo::replay::session {
namespace {

using namespace std::chrono_literals;
using media::testsupport::ScopedEnv;
using media::testsupport::TempDir;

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
  auto read_now = [&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(rfd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  };
  auto wait_until = [](const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(5ms);
    return done();
  };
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
