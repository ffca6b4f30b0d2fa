// Merging and remuxing real fragments made by ffmpeg.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "media/encode/ffmpeg_command.hpp"
#include "media/tests/recording_support.hpp"
#include "recorder/finish.hpp"
#include "recorder/merge.hpp"

namespace varo::recorder::ffmpeg_file {
namespace {

using namespace media::testsupport;
namespace fs = std::filesystem;

// Checks the results of merge_fragments, remux and copy_time_limit, mostly on real fragments that
// ffmpeg encodes into a temporary directory. A merge answers in one of three ways: a value without
// text when all is well, a value with a warning when the output is kept but a track's length is
// off, or an error when no output is left. The list of names sets how many audio tracks are
// expected, here the mix, the game and the microphone in that order. Shell scripts replace ffmpeg
// where a run must fail in a set way.
const std::vector<std::string> kThree{"混合（游戏+麦克风）", "游戏声音", "麦克风"};

// Small inputs share the lowest limit: nothing at all and 100,000,000 bytes both give 20. From 1
// GiB to 100 GB the input grows about 93 times but the limit only 59 times, from 61 to 3600, which
// a purely proportional rule would not give.
TEST(CopyTimeLimit, GrowsWithInput) {
  EXPECT_EQ(copy_time_limit(0), 20u);
  EXPECT_EQ(copy_time_limit(100'000'000), 20u);
  EXPECT_EQ(copy_time_limit(1'073'741'824), 61u);
  EXPECT_EQ(copy_time_limit(100'000'000'000), 3600u);
}

TEST(Merge, CleanMergeNamesAndFlagsTheTracks) {
  TempDir dir;
  make_video_fragment(dir / "c.video.frag.mp4", 3);
  make_audio_fragment(dir / "c.audio.frag.mp4", 3, 3);
  auto r = merge_fragments(real_ffmpeg(), dir / "c.video.frag.mp4", dir / "c.audio.frag.mp4", dir / "c.mp4", kThree, 0);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, std::nullopt);
  // Merging never removes its inputs; finish() decides about them once it knows the outcome.
  EXPECT_TRUE(fs::exists(dir / "c.video.frag.mp4")) << "the fragments are the caller's";
  const std::string d = describe(dir / "c.mp4");
  // The names are read back from the finished file's own track metadata. The run of spaces before
  // the colon is part of ffmpeg's listing and has to match.
  EXPECT_NE(d.find("handler_name    : 混合（游戏+麦克风）"), std::string::npos) << d;
  EXPECT_NE(d.find("handler_name    : 麦克风"), std::string::npos) << d;
}

TEST(Merge, TrackCountMismatchDeletesTheOutput) {
  TempDir dir;
  make_video_fragment(dir / "c.video.frag.mp4", 2);
  make_audio_fragment(dir / "c.audio.frag.mp4", 2, 2);
  // The copy itself works, and the fault shows only when the tracks of the result are counted. The
  // output is deleted so that a file lacking a track cannot pass for the recording; finish()
  // carries this same error text into its warning when it falls back to silent video.
  auto r = merge_fragments(real_ffmpeg(), dir / "c.video.frag.mp4", dir / "c.audio.frag.mp4", dir / "c.mp4", kThree, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "合并产物读回校验失败：应有 3 条音轨，实际 2 条");
  EXPECT_FALSE(fs::exists(dir / "c.mp4"));
}

TEST(Merge, DurationDifferenceIsReported) {
  TempDir dir;
  make_video_fragment(dir / "d.video.frag.mp4", 60);
  // Whole AAC frames and the encoder's priming frame make 60.26 s of sine 60.29 s in the file, and
  // 60.30 s 60.33 s.
  make_audio_fragment(dir / "ok.audio.frag.mp4", 1, 60.26);
  // Against 60.00 s of picture the two files differ by 0.29 s and 0.33 s, one on each side of the
  // 0.3 s tolerance.
  make_audio_fragment(dir / "long.audio.frag.mp4", 1, 60.30);
  auto ok = merge_fragments(real_ffmpeg(), dir / "d.video.frag.mp4", dir / "ok.audio.frag.mp4", dir / "ok.mp4",
                            {"游戏声音"}, 0);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, std::nullopt);
  auto warned = merge_fragments(real_ffmpeg(), dir / "d.video.frag.mp4", dir / "long.audio.frag.mp4", dir / "long.mp4",
                                {"游戏声音"}, 0);
  ASSERT_TRUE(warned) << warned.error();
  EXPECT_EQ(*warned, "游戏声音：音视频时长差 0.33 秒（视频 60.00s / 音频 60.33s），超出 0.3 秒容差");
  EXPECT_TRUE(fs::exists(dir / "long.mp4"));
}

// The file's own duration is its longest track's: a game track that lost a second under a
// full-length mix and microphone is found by its own length, and named.
TEST(Merge, EveryTrackIsMeasured) {
  TempDir dir;
  make_video_fragment(dir / "v.video.frag.mp4", 5);
  struct Case {
    const char* what;
    double mix, game, mic;
    std::optional<std::string> warning;
  };
  // 3.9 s at 48 kHz are 182.8 frames of 1,024 samples, so 183, and 184 with the priming frame:
  // 3.925 s, shown as 3.93 and 1.07 short of 5. Likewise 4.5 s become 212 frames, or 4.52 s. The
  // whole tracks come to 236 frames, 5.03 s, well within the tolerance.
  const std::vector<Case> cases{
      {"all whole", 5, 5, 5, std::nullopt},
      {"the game track short", 5, 3.9, 5, "游戏声音：音视频时长差 1.07 秒（视频 5.00s / 音频 3.93s），超出 0.3 秒容差"},
      {"the microphone short", 5, 5, 4.5, "麦克风：音视频时长差 0.48 秒（视频 5.00s / 音频 4.52s），超出 0.3 秒容差"},
  };
  for (const auto& c : cases) {
    const fs::path audio = dir / "a.audio.frag.mp4";
    std::vector<std::string> a{"-hide_banner", "-loglevel", "error"};
    for (double secs : {c.mix, c.game, c.mic})
      a.insert(a.end(), {"-f", "lavfi", "-i", fmt::format("sine=f=440:sample_rate=48000:duration={}", secs)});
    // Left to itself ffmpeg would pick a single audio stream. Mapping the inputs in order also
    // keeps track i under name i, on which the name in the warning depends.
    for (int i = 0; i < 3; ++i) a.insert(a.end(), {"-map", fmt::format("{}:a", i)});
    a.insert(a.end(), {"-c:a", "aac", "-movflags", "empty_moov+frag_keyframe", "-y", audio.string()});
    run_ffmpeg(a);
    // From the second round on, o.mp4 is still there from the round before, so the merge must be
    // able to replace an existing output.
    auto r = merge_fragments(real_ffmpeg(), dir / "v.video.frag.mp4", audio, dir / "o.mp4", kThree, 0);
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(*r, c.warning) << c.what;
  }
}

TEST(Merge, FailedRunDeletesWhatItWrote) {
  TempDir dir;
  write_file(dir / "v.video.frag.mp4", std::string(5000, 'v'));
  write_file(dir / "a.audio.frag.mp4", std::string(5000, 'a'));
  // Each writes 1,234 bytes to its last argument (the output), says its lines, exits with its code.
  // The sentence is Chinese with the exit code as a number; ffmpeg's own words only behind 详情.
  struct Case {
    const char* what;
    const char* says;
    int code;
    const char* want;
  } cases[] = {
      {"a muxer fault", "  muxer broke  ", 1,
       "音视频合并失败：FFmpeg 以退出码 1 结束，半成品 1234 字节已删除\n详情：muxer broke\n"},
      {"a full disk",
       "[mp4 @ 0x55d0] Error writing trailer of file:o.mp4: No space left on device\nError closing file: No space left on device",
       1, "音视频合并失败：磁盘空间不足，FFmpeg 以退出码 1 结束，半成品 1234 字节已删除"},
      {"nothing said, another code", "", 69, "音视频合并失败：FFmpeg 以退出码 69 结束，半成品 1234 字节已删除"},
  };
  for (const auto& c : cases) {
    write_file(dir / "says.txt", c.says);
    // The empty loop leaves the last argument in out, and the file: prefix is stripped to get a
    // plain path. The message goes through a file and cat so that its brackets and line breaks
    // reach stderr unchanged by the shell.
    const auto ff =
        fake_program(dir / "ff", fmt::format("for out; do :; done\nhead -c 1234 /dev/zero > \"${{out#file:}}\"\n"
                                             "cat '{}' >&2\nexit {}",
                                             (dir / "says.txt").string(), c.code));
    auto r = merge_fragments(ff, dir / "v.video.frag.mp4", dir / "a.audio.frag.mp4", dir / "o.mp4", kThree, 0);
    ASSERT_FALSE(r) << c.what;
    // The three texts differ in what follows from stderr: an unknown fault is quoted after
    // trimming, a full disk is named as the reason in place of the quote, and silence adds no
    // details at all.
    EXPECT_EQ(r.error(), c.want) << c.what;
    EXPECT_FALSE(fs::exists(dir / "o.mp4")) << c.what;
  }

  // Exit code 0 is not taken as proof of success. The earlier rounds have deleted o.mp4, so no old
  // file can hide that nothing was written.
  const auto quiet = fake_program(dir / "quiet", "exit 0");
  auto none = merge_fragments(quiet, dir / "v.video.frag.mp4", dir / "a.audio.frag.mp4", dir / "o.mp4", kThree, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "合并进程成功退出，但没有生成最终文件");
}

// The returned path tells where the recording now lies: the new file after a success, when the
// source is removed, or the untouched source after a failure.
TEST(Remux, SuccessMovesFailureKeeps) {
  TempDir dir;
  make_video_fragment(dir / "r.frag.mp4", 2);
  EXPECT_EQ(remux(real_ffmpeg(), dir / "r.frag.mp4", dir / "r.mp4"), dir / "r.mp4");
  EXPECT_FALSE(fs::exists(dir / "r.frag.mp4"));
  EXPECT_NE(describe(dir / "r.mp4").find("Video: h264"), std::string::npos);

  // A recording cut off mid-write: what was written is kept.
  make_video_fragment(dir / "cut.frag.mp4", 4);
  const std::string whole = read_file(dir / "cut.frag.mp4");
  // Keeps the first 60 percent of the bytes, which will normally end inside a fragment. The
  // duration is therefore only bounded: more than one second saved, less than the full four.
  write_file(dir / "cut.frag.mp4", whole.substr(0, whole.size() * 6 / 10));
  EXPECT_EQ(remux(real_ffmpeg(), dir / "cut.frag.mp4", dir / "cut.mp4"), dir / "cut.mp4");
  const auto kept = media::encode::ffmpeg_file::probe_duration(real_ffmpeg(), dir / "cut.mp4");
  ASSERT_TRUE(kept);
  EXPECT_GT(*kept, 1.0);
  EXPECT_LT(*kept, 4.0);

  // At 8,000 bytes the file is well above the size at which has_content stops looking inside, so
  // here it is the failed copy that shows there is nothing to save.
  write_file(dir / "t.frag.mp4", std::string(8000, 'x'));  // nothing to save
  EXPECT_EQ(remux(real_ffmpeg(), dir / "t.frag.mp4", dir / "t.mp4"), dir / "t.frag.mp4");
  EXPECT_TRUE(fs::exists(dir / "t.frag.mp4"));
  EXPECT_FALSE(fs::exists(dir / "t.mp4")) << "no half-made file passes for a recording";
}

}  // namespace
}  // namespace varo::recorder::ffmpeg_file
