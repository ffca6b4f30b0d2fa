// Start-up recovery of fragments left by an interrupted recording, over real files.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "media/tests/recording_support.hpp"
#include "recorder/recovery.hpp"

namespace varo::recorder {
namespace {

using namespace media::testsupport;
namespace fs = std::filesystem;

// Marks a file as last written `ago` before now.
void age(const fs::path& p, std::chrono::seconds ago) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - ago);
}

TEST(Recovery, LeftoversOfTheLastRun) {
  TempDir dir;
  const fs::path d = dir.path;
  // A whole recording: picture and three tracks.
  make_video_fragment(d / "clip.video.frag.mp4", 3);
  make_audio_fragment(d / "clip.audio.frag.mp4", 3, 3);
  // An empty pair.
  write_file(d / "tiny.video.frag.mp4", std::string(1000, 'v'));
  write_file(d / "tiny.audio.frag.mp4", std::string(100, 'a'));
  // A pair whose final file exists already.
  make_video_fragment(d / "dup.video.frag.mp4", 1);
  make_audio_fragment(d / "dup.audio.frag.mp4", 1, 1);
  write_file(d / "dup.mp4", "the user's file");
  // A recording of this run, written to after it started.
  make_video_fragment(d / "live.video.frag.mp4", 1);
  // Not ours.
  write_file(d / "holiday.mp4", "x");
  write_file(d / "a.frag", "x");

  // Everything but the live recording dates from before this program started.
  for (const auto& e : fs::directory_iterator(d))
    if (e.path().filename() != "live.video.frag.mp4") age(e.path(), std::chrono::hours(24));
  const auto live_before = read_file(d / "live.video.frag.mp4");

  ScopedEnv exe("VARO_SHARE_FFMPEG_EXE", real_ffmpeg().string());
  recover_recordings("  " + d.string() + " ");

  const std::string clip = (d / "clip.mp4").string();
  EXPECT_EQ(log_count("已收尾上次遗留的录制片段：[\"clip.video.frag.mp4 → " + clip + "\"]"), 1u);
  EXPECT_EQ(log_count("已清理上次遗留的空/落单录制片段：[\"tiny.video.frag.mp4\", \"tiny.audio.frag.mp4\"]") +
                log_count("已清理上次遗留的空/落单录制片段：[\"tiny.audio.frag.mp4\", \"tiny.video.frag.mp4\"]"),
            1u);
  EXPECT_EQ(log_count("已保留尚未合并的音频素材（未删除）：[\"dup.audio.frag.mp4\"]"), 1u);
  EXPECT_EQ(log_count("同名成品已存在，保留以下片段未合并（清理前请先确认成品内容）：[\"dup.video.frag.mp4\"]"), 1u);

  const std::string merged = describe(d / "clip.mp4");
  std::size_t audio = 0, video = 0;
  for (auto p = merged.find(": Audio: "); p != std::string::npos; p = merged.find(": Audio: ", p + 1)) ++audio;
  for (auto p = merged.find(": Video: "); p != std::string::npos; p = merged.find(": Video: ", p + 1)) ++video;
  EXPECT_EQ(video, 1u);
  EXPECT_EQ(audio, 3u);
  EXPECT_NE(merged.find("handler_name    : 混合（游戏+麦克风）"), std::string::npos);
  for (const char* gone : {"clip.video.frag.mp4", "clip.audio.frag.mp4", "tiny.video.frag.mp4", "tiny.audio.frag.mp4"})
    EXPECT_FALSE(fs::exists(d / gone)) << gone;
  for (const char* kept : {"dup.video.frag.mp4", "dup.audio.frag.mp4", "holiday.mp4", "a.frag"})
    EXPECT_TRUE(fs::exists(d / kept)) << kept;
  EXPECT_EQ(read_file(d / "dup.mp4"), "the user's file");
  EXPECT_EQ(read_file(d / "live.video.frag.mp4"), live_before) << "a live recording is never touched";
  EXPECT_FALSE(fs::exists(d / "live.mp4"));
}

TEST(Recovery, SingleFragmentsAndPartFiles) {
  TempDir dir;
  const fs::path d = dir.path;
  make_video_fragment(d / "solo.video.frag.mp4", 1);  // no audio: remuxed alone
  make_video_fragment(d / "one.frag.mp4", 1);
  write_file(d / "empty.frag.mp4", "x");
  make_video_fragment(d / "busy.frag.mp4", 1);  // a part file of a running recording
  write_file(d / "lone.audio.frag.mp4", std::string(5000, 'a'));
  for (const auto& e : fs::directory_iterator(d)) age(e.path(), std::chrono::seconds(120));

  RecoveryScan scan{real_ffmpeg(), d, std::chrono::system_clock::now(), {d / "busy.frag.mp4"}};
  const auto lists = recover_fragments(scan);
  EXPECT_EQ(lists.finished.size(), 2u);
  EXPECT_TRUE(fs::exists(d / "solo.mp4"));
  EXPECT_TRUE(fs::exists(d / "one.mp4"));
  EXPECT_EQ(lists.cleaned, std::vector<std::string>{"empty.frag.mp4"});
  EXPECT_EQ(lists.audio_kept, std::vector<std::string>{"lone.audio.frag.mp4"});
  EXPECT_TRUE(fs::exists(d / "busy.frag.mp4"));
  EXPECT_FALSE(fs::exists(d / "busy.mp4"));
}

// What decoding a whole file brings up; empty when it plays through.
std::string decode_errors(const fs::path& file) {
  return run_ffmpeg({"-hide_banner", "-v", "error", "-i", file.string(), "-f", "null", "-"});
}

void cut_off(const fs::path& file, std::uintmax_t bytes) { fs::resize_file(file, fs::file_size(file) - bytes); }

// Files a crash left mid-write: each keeps its whole fragments and plays through without a broken
// last picture; a single-process file killed before its first fragment (its header alone) is not
// left under the final name for the recent list to offer.
TEST(Recovery, CrashedFilesKeepTheirWholeFragments) {
  TempDir dir;
  const fs::path d = dir.path;
  make_video_fragment(d / "split.video.frag.mp4", 3);
  make_audio_fragment(d / "split.audio.frag.mp4", 3, 3);
  cut_off(d / "split.video.frag.mp4", 200);
  cut_off(d / "split.audio.frag.mp4", 300);
  // The single process's file as this ffmpeg writes it, picture and sound, cut in its last fragment.
  run_ffmpeg({"-hide_banner",
              "-loglevel",
              "error",
              "-f",
              "lavfi",
              "-i",
              "testsrc=s=64x64:r=10:d=3",
              "-f",
              "lavfi",
              "-i",
              "sine=sample_rate=48000:d=3",
              "-c:v",
              "libx264",
              "-preset",
              "ultrafast",
              "-g",
              "10",
              "-c:a",
              "aac",
              "-movflags",
              "+frag_keyframe+empty_moov+default_base_moof",
              "-y",
              (d / "single.mp4").string()});
  cut_off(d / "single.mp4", 200);
  make_video_fragment(d / "done.mp4", 2);  // finished: it ends in its fragment index
  const std::string done_before = read_file(d / "done.mp4");
  // Killed before its first fragment: the file type box alone.
  write_file(d / "early.mp4", std::string("\0\0\0\x1c"
                                          "ftypisom\0\0\x02\0isomiso2mp41",
                                          28));
  write_file(d / "opened.mp4", "");  // killed right after ffmpeg opened it
  // Killed after its (empty) movie header, before the first fragment was whole.
  make_video_fragment(d / "header.mp4", 2);
  fs::resize_file(d / "header.mp4", 1500);
  write_file(d / "notes.mp4", "not a recording");
  for (const auto& e : fs::directory_iterator(d)) age(e.path(), std::chrono::seconds(120));

  const auto lists = recover_fragments({real_ffmpeg(), d, std::chrono::system_clock::now(), {}});
  EXPECT_EQ(lists.finished.size(), 2u);
  auto cleaned = lists.cleaned;
  std::sort(cleaned.begin(), cleaned.end());
  EXPECT_EQ(cleaned, (std::vector<std::string>{"early.mp4", "header.mp4", "opened.mp4"}));
  EXPECT_FALSE(fs::exists(d / "early.mp4"));
  EXPECT_EQ(read_file(d / "notes.mp4"), "not a recording");
  EXPECT_EQ(read_file(d / "done.mp4"), done_before) << "a finished recording is not touched";
  for (const char* name : {"split.mp4", "single.mp4"}) {
    ASSERT_TRUE(fs::exists(d / name)) << name;
    EXPECT_EQ(decode_errors(d / name), "") << name;
    const std::string info = describe(d / name);
    EXPECT_NE(info.find("Duration: 00:00:02"), std::string::npos) << name << ": the two whole seconds\n" << info;
  }
  EXPECT_EQ(describe(d / "split.mp4").find("Audio: aac") == std::string::npos, false);
  for (const auto& e : fs::directory_iterator(d))
    EXPECT_FALSE(e.path().string().ends_with(".frag.mp4") || e.path().string().ends_with(".recovering.mp4"))
        << e.path();
}

TEST(Recovery, WithoutFfmpegNothingHappens) {
  TempDir dir;
  write_file(dir / "x.video.frag.mp4", "tiny");
  ScopedEnv exe("VARO_SHARE_FFMPEG_EXE", (dir / "missing-ffmpeg").string());
  recover_recordings(dir.path.string());
  EXPECT_TRUE(fs::exists(dir / "x.video.frag.mp4")) << "even empty fragments stay";
}

TEST(Recovery, LogLinesQuoteTheirEntries) {
  RecoveryLists lists;
  lists.cleaned = {"a\"b.frag.mp4", "c\\d.frag.mp4"};
  EXPECT_EQ(recovery_log_lines(lists),
            std::vector<std::string>{"已清理上次遗留的空/落单录制片段：[\"a\\\"b.frag.mp4\", \"c\\\\d.frag.mp4\"]"});
  EXPECT_TRUE(recovery_log_lines({}).empty());
}

TEST(Recovery, StartedBeforeNow) {
  const auto started = process_started_at();
  EXPECT_LE(started, std::chrono::system_clock::now());
  EXPECT_GT(started, std::chrono::system_clock::now() - std::chrono::hours(1));
}

}  // namespace
}  // namespace varo::recorder
