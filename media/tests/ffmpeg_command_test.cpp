// The short-command runner and the probes, with real ffmpeg and stand-ins for the faults.
#include <gtest/gtest.h>

#include <csignal>

#include "core/error_detail.hpp"
#include "media/encode/ffmpeg_args.hpp"
#include "media/encode/ffmpeg_command.hpp"
#include "media/tests/recording_support.hpp"

namespace varo::media::encode::ffmpeg_file {
namespace {

using namespace testsupport;

TEST(RunCommand, ExitCodeAndErrorBytesAsTheyCame) {
  TempDir dir;
  const auto ff = fake_program(dir / "ff", "printf 'x' >&2\nexit 1");
  auto out = run_command(ff, {}, 20);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->exit_code, 1u);
  EXPECT_EQ(out->stderr_bytes, "x");

  auto missing = run_command(dir / "absent", {}, 20);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("启动 FFmpeg 命令失败：")) << missing.error();
}

TEST(RunCommand, TimeLimitEndsTheWholeTree) {
  TempDir dir;
  // A wrapper whose child holds the error pipe open too.
  const auto ff = fake_program(dir / "ff", "sleep 60 &\necho $! > \"$(dirname \"$0\")/pid\"\necho started >&2\nwait");
  auto out = run_command(ff, {}, 1);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "FFmpeg 命令执行超时（1 秒），已强制结束");
  EXPECT_TRUE(eventually([&] { return !process_alive(std::stoi(read_file(dir / "pid"))); }, 3000));
}

TEST(RunCommand, ChildLeftBehindDoesNotHoldTheRunner) {
  TempDir dir;
  // The program ends at once but leaves a process of another group holding its error output.
  const auto ff = fake_program(dir / "ff", "setsid sleep 30 &\necho $! > \"$(dirname \"$0\")/pid\"\nexit 3");
  auto out = run_command(ff, {}, 20);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->exit_code, 3u);
  ::kill(std::stoi(read_file(dir / "pid")), SIGKILL);
}

TEST(Probe, RealFiles) {
  TempDir dir;
  write_file(dir / "notes.txt", "just some text\n");
  auto bad = probe_media(real_ffmpeg(), dir / "notes.txt");
  ASSERT_FALSE(bad);
  // ffmpeg's own lines only behind the mark: the sentence the page shows is Chinese alone.
  EXPECT_EQ(text::without_detail(bad.error()), "FFmpeg 未能读取媒体信息") << bad.error();
  EXPECT_NE(bad.error().find(text::kDetailMark), std::string::npos) << bad.error();

  make_audio_fragment(dir / "three.audio.frag.mp4", 3, 1.0);
  make_audio_fragment(dir / "four.audio.frag.mp4", 4, 1.0);
  EXPECT_EQ(default_track_names(real_ffmpeg(), dir / "three.audio.frag.mp4"),
            (std::vector<std::string>{"混合（游戏+麦克风）", "游戏声音", "麦克风"}));
  EXPECT_TRUE(default_track_names(real_ffmpeg(), dir / "four.audio.frag.mp4").empty());
  EXPECT_TRUE(default_track_names(real_ffmpeg(), dir / "notes.txt").empty());

  make_video_fragment(dir / "v.video.frag.mp4", 3.0);
  EXPECT_EQ(probe_duration(real_ffmpeg(), dir / "v.video.frag.mp4"), 3.0);
  EXPECT_EQ(probe_duration(real_ffmpeg(), dir / "notes.txt"), std::nullopt);
}

TEST(Probe, AReadSlowerThanAFewSecondsIsStillARead) {
  TempDir dir;
  // A busy machine or a slow disk: the answer comes late, from a child that was never stuck.
  const auto ff = fake_program(dir / "ff", "sleep 3\necho 'Input #0, mov,mp4, from x:' >&2\nexit 1");
  auto text = probe_media(ff, dir / "any.mp4");
  ASSERT_TRUE(text) << text.error();
  EXPECT_NE(text->find("Input #0"), std::string::npos) << *text;
}

TEST(Probe, FeaturesOfDebianFfmpegOnceWithOneWarningEach) {
  const auto before_hybrid = log_count("不支持 hybrid_fragmented");
  const auto before_rms = log_count("不支持 rms 参数");
  const auto f = probe_features(real_ffmpeg());
  EXPECT_FALSE(f.hybrid_fragmented) << "5.1 has no hybrid fragmented MP4";
  EXPECT_FALSE(f.speechnorm_rms) << "5.1's speechnorm has no rms";
  const auto again = probe_features(real_ffmpeg());
  EXPECT_EQ(again.hybrid_fragmented, f.hybrid_fragmented);
  EXPECT_EQ(log_count("不支持 hybrid_fragmented"), before_hybrid + 1);
  EXPECT_EQ(log_count("不支持 rms 参数"), before_rms + 1);
}

}  // namespace
}  // namespace varo::media::encode::ffmpeg_file
