// The audio pipe as ffmpeg meets it: a FIFO in a private folder, opened by real ffmpeg.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "core/process.hpp"
#include "core/testing/temp_dir.hpp"
#include "platform/audio_pipe.hpp"

namespace varo::audio_pipe {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using K = PipeWriteStatus::Kind;

// Each write in these tests sends this same block. The tests look at the returned status, and none
// of them checks what ffmpeg received.
const std::vector<std::uint8_t> kBlock(kBlockBytes, 1);

// Member order matters: runtime builds its value from dir, so dir has to be constructed first. The
// variable is set before the folder exists, and the constructor body then makes the folder before
// a test can create a pipe in it.
struct PipeRig {
  testing::TempDir dir;
  testing::ScopedEnv runtime{"XDG_RUNTIME_DIR", (dir.path() / "run").c_str()};
  PipeRig() {
    // create_directories leaves the mode to the umask, while the XDG rules want a runtime
    // directory that its owner alone can enter, hence the explicit 0700 that follows.
    fs::create_directories(dir.path() / "run");
    ::chmod((dir.path() / "run").c_str(), 0700);
  }
  // ffmpeg reading the pipe as a recording's audio input, its output thrown away.
  process::Child reader(const AudioPipe& pipe) {
    // Raw s16le has no header, so rate and channels must be spelled out: 48000 x 2 channels x 2
    // bytes is 192000 bytes a second. The tiny probe size and zero analysis time keep ffmpeg from
    // collecting much input before it starts.
    process::Spec spec{
        .program = "ffmpeg",
        .args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "s16le", "-ar", "48000", "-ac", "2",
                 "-probesize", "32", "-analyzeduration", "0", "-i", pipe.path().string(), "-f", "null", "-"}};
    spec.pipe_stdin = spec.pipe_stdout = spec.pipe_stderr = false;
    auto child = process::spawn(spec);
    EXPECT_TRUE(child) << child.error();
    return std::move(*child);
  }
};

// Gives ffmpeg time to start and open its end. An attempt without a reader waits about 250 ms, so
// 40 attempts allow some 10 seconds, and the first success returns at once.
bool connect_within(const AudioPipe& pipe, int attempts) {
  for (int i = 0; i < attempts; ++i)
    if (try_connect(pipe)) return true;
  return false;
}

TEST(AudioPipe, PrivateFifoAndItsName) {
  PipeRig rig;
  EXPECT_EQ(pipe_name(3, Track::Game), "varo-rec-audio-3-game");
  EXPECT_EQ(pipe_name(100001, Track::Mic), "varo-rec-audio-100001-mic");
  auto pipe = create(pipe_name(3, Track::Game));
  ASSERT_TRUE(pipe) << pipe.error();
  const fs::path folder = rig.dir.path() / "run" / "com.varotoolkit.desktop" / ("pipes-" + std::to_string(::getpid()));
  EXPECT_EQ(pipe->path(), folder / "varo-rec-audio-3-game");
  struct stat st {};
  // lstat judges the entry itself, so a symbolic link to a FIFO would not pass.
  ASSERT_EQ(::lstat(pipe->path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto again = create(pipe_name(3, Track::Game));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "创建音频管道失败（" + pipe->path().string() + "）");
  // A name that climbs out of the private folder must be refused, not joined to the path.
  EXPECT_FALSE(create("../escape"));

  EXPECT_EQ(write(*pipe, kBlock), PipeWriteStatus::of(K::NotConnected)) << "never connected";
  close(*pipe);
  close(*pipe);  // a second close does nothing
  EXPECT_FALSE(fs::exists(pipe->path()));
  // A pipe that never had a reader still answers NotConnected after close. One that was connected
  // answers Closed, as the next test shows.
  EXPECT_EQ(write(*pipe, kBlock), PipeWriteStatus::of(K::NotConnected));
  EXPECT_FALSE(try_connect(*pipe));
  EXPECT_TRUE(create(pipe_name(3, Track::Game))) << "the name is free again";
}

TEST(AudioPipe, ConnectWaitsForFfmpeg) {
  PipeRig rig;
  auto pipe = create(pipe_name(4, Track::Game));
  ASSERT_TRUE(pipe);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(try_connect(*pipe));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 240ms) << "one attempt waits its 250 ms";
  EXPECT_FALSE(pipe->connected());

  auto ff = rig.reader(*pipe);
  ASSERT_TRUE(connect_within(*pipe, 40));
  EXPECT_TRUE(pipe->connected());
  EXPECT_TRUE(try_connect(*pipe)) << "connected stays connected";
  EXPECT_EQ(write(*pipe, kBlock), PipeWriteStatus::of(K::Written));
  close(*pipe);
  // A reader gets end of file once no process holds the write end, so ffmpeg's exit shows that
  // close released it.
  EXPECT_TRUE(ff.wait_for(10s)) << "ffmpeg sees the end of its input";
  EXPECT_EQ(write(*pipe, kBlock), PipeWriteStatus::of(K::Closed));
}

// An encoder replaced mid-session: the first sees the end of its input, the FIFO stays, and the
// next reader is found under the same name.
TEST(AudioPipe, HandedOverToTheNextReader) {
  PipeRig rig;
  auto pipe = create(pipe_name(7, Track::Game));
  ASSERT_TRUE(pipe);
  auto first = rig.reader(*pipe);
  ASSERT_TRUE(connect_within(*pipe, 40));
  EXPECT_EQ(write(*pipe, kBlock), PipeWriteStatus::of(K::Written));
  hand_over(*pipe);
  EXPECT_TRUE(first.wait_for(10s)) << "the first reader sees the end of its input";
  EXPECT_EQ(write(*pipe, kBlock), PipeWriteStatus::of(K::NotConnected));
  EXPECT_TRUE(fs::exists(pipe->path()));
  // This has to come after the first ffmpeg has exited, or the attempt could find the old reader
  // still there.
  EXPECT_FALSE(try_connect(*pipe)) << "nobody reads yet";
  auto second = rig.reader(*pipe);
  ASSERT_TRUE(connect_within(*pipe, 40));
  EXPECT_EQ(write(*pipe, kBlock), PipeWriteStatus::of(K::Written));
  close(*pipe);
  EXPECT_TRUE(second.wait_for(10s));
  EXPECT_FALSE(fs::exists(pipe->path()));
}

TEST(AudioPipe, StalledAndVanishedReaders) {
  PipeRig rig;
  auto pipe = create(pipe_name(5, Track::Mic));
  ASSERT_TRUE(pipe);
  auto ff = rig.reader(*pipe);
  ASSERT_TRUE(connect_within(*pipe, 40));
  ::kill(ff.pid(), SIGSTOP);
  // The stopped ffmpeg keeps its read end open but drains nothing, so blocks pile up until a write
  // times out. The cap of 400 ends the loop even if the pipe never fills.
  int written = 0;
  PipeWriteStatus last;
  while ((last = write(*pipe, kBlock)).ok() && written < 400) ++written;
  EXPECT_EQ(last, PipeWriteStatus::of(K::Timeout));
  // A megabyte of room first (a page a block: 256 blocks): five seconds of sound wait for an
  // encoder that stalls, instead of the third of a second the kernel's default pipe holds.
  EXPECT_GE(written, 250);
  // The ceiling assumes bytes packed without gaps: with 3840-byte blocks, 1048576 / 3840 gives
  // 273, plus one for the rounding.
  EXPECT_LE(written, (1 << 20) / static_cast<int>(kBlockBytes) + 1);
  EXPECT_EQ(to_string(last), "Timeout");

  ::kill(ff.pid(), SIGCONT);
  ff.kill();
  // Writing to a FIFO with no reader raises SIGPIPE, which by default ends the process. Getting
  // EPIPE back as a status shows the signal did no harm here.
  const auto gone = write(*pipe, kBlock);
  EXPECT_EQ(gone, PipeWriteStatus::write_failed(EPIPE));
  EXPECT_EQ(to_string(gone), "WriteFailed(32)") << "and this process is still here";
  close(*pipe);
}

TEST(AudioPipe, ChildrenDoNotInheritTheWriteEnd) {
  PipeRig rig;
  auto pipe = create(pipe_name(6, Track::Game));
  ASSERT_TRUE(pipe);
  auto ff = rig.reader(*pipe);
  ASSERT_TRUE(connect_within(*pipe, 40));
  // The sleep outlasts the 10 second wait below. Had it inherited the write end, ffmpeg would see
  // no end of input and the wait would fail.
  process::Spec spec{.program = "sleep", .args = {"30"}};
  spec.pipe_stdin = spec.pipe_stdout = spec.pipe_stderr = false;
  auto bystander = process::spawn(spec);
  ASSERT_TRUE(bystander);
  close(*pipe);
  EXPECT_TRUE(ff.wait_for(10s)) << "a child started while the pipe was open must not keep it open";
}

TEST(AudioPipe, FoldersOfEndedProcessesAreRemoved) {
  PipeRig rig;
  // A short-lived child supplies a process id that has really ended.
  process::Spec spec{.program = "true"};
  spec.pipe_stdin = spec.pipe_stdout = spec.pipe_stderr = false;
  auto ended = process::spawn(spec);
  ASSERT_TRUE(ended);
  const int dead = ended->pid();
  ended->wait_for(5s);
  const fs::path root = rig.dir.path() / "run" / "com.varotoolkit.desktop";
  fs::create_directories(root / ("pipes-" + std::to_string(dead)));
  // A leftover file makes the folder non-empty, so removing it takes more than a plain rmdir.
  testing::write_file(root / ("pipes-" + std::to_string(dead)) / "varo-rec-audio-1-game", "");
  fs::create_directories(root / "pipes-1");  // init runs
  fs::create_directories(root / "other");
  auto mine = create(pipe_name(9, Track::Game));
  ASSERT_TRUE(mine);
  remove_stale_folders();
  EXPECT_FALSE(fs::exists(root / ("pipes-" + std::to_string(dead))));
  EXPECT_TRUE(fs::exists(root / "pipes-1"));
  EXPECT_TRUE(fs::exists(root / "other"));
  EXPECT_TRUE(fs::exists(mine->path()));
}

TEST(PipeWriteStatus, TextForms) {
  EXPECT_EQ(to_string(PipeWriteStatus::of(K::NotConnected)), "NotConnected");
  EXPECT_EQ(to_string(PipeWriteStatus::short_write(10, 3840)), "Short { written: 10, expected: 3840 }");
  EXPECT_EQ(to_string(PipeWriteStatus{K::PendingFailed, 5}), "PendingFailed(5)");
}

}  // namespace
}  // namespace varo::audio_pipe
