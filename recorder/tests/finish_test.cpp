// The closing work of a recording over real fragments, and stand-ins for stubborn processes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "media/encode/children.hpp"
#include "media/encode/ffmpeg_args.hpp"
#include "media/tests/recording_support.hpp"
#include "recorder/finish.hpp"
#include "recorder/ts_mux.hpp"

namespace varo::recorder::ffmpeg_file {
namespace {

using namespace media::testsupport;
namespace fs = std::filesystem;

// Runs finish() on recordings in a temporary directory and checks the path it returns, its
// warnings and what is left on disk. The split tests describe their job through paths_in and
// split_job and then write just the fragments a case needs, while the single-process tests point a
// FinishJob at one output file. Where a process has to hang, dawdle or fail on cue, a shell script
// takes its place, either moved into the job as the audio process or given as the ffmpeg path. The
// last tests leave finish() aside and work on the encoder process handle and the writer's path
// into it.
struct Paths {
  fs::path video, audio, out;
};

Paths paths_in(const TempDir& dir) { return {dir / "r.video.frag.mp4", dir / "r.audio.frag.mp4", dir / "r.mp4"}; }

// No audio process is set here; a test that needs one moves it into the job afterwards. The number
// of names is also the number of audio tracks the merged file must hold, so three names over a
// fragment with two tracks force a failed merge.
FinishJob split_job(const Paths& p, std::vector<std::string> names) {
  FinishJob job;
  job.ffmpeg_path = real_ffmpeg();
  job.video_fragment = p.video;
  job.audio_fragment = p.audio;
  job.output_path = p.out;
  job.track_names = std::move(names);
  return job;
}

// At 4,096 bytes size alone decides, since a run of letters is no movie. One byte less and the
// contents have to prove themselves, which these cannot. A missing file is simply without content,
// not an error.
TEST(HasContent, FourKibibytesAndUp) {
  TempDir dir;
  write_file(dir / "a", std::string(4095, 'x'));
  write_file(dir / "b", std::string(4096, 'x'));
  EXPECT_FALSE(has_content(dir / "a"));
  EXPECT_TRUE(has_content(dir / "b"));
  EXPECT_FALSE(has_content(dir / "none"));
}

// Two seconds of a window that shows one colour, as the recorder's video process writes them.
void make_still_fragment(const fs::path& file) {
  // One flat colour compresses to very little, so the file stays under 4,096 bytes in spite of the
  // 4M target. Two seconds at 30 pictures a second are 60 pictures, a single key-frame group with
  // -g 60. With empty_moov the leading moov lists no samples and the pictures follow behind a
  // moof.
  run_ffmpeg({"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=red:s=640x360:r=30", "-t", "2",
              "-c:v", "libx264", "-b:v", "4M", "-g", "60", "-movflags", "frag_keyframe+empty_moov", "-y",
              file.string()});
}

TEST(HasContent, ShortFilesByTheirBoxes) {
  TempDir dir;
  const fs::path still = dir / "still.video.frag.mp4";
  make_still_fragment(still);
  const std::string bytes = read_file(still);
  // From 4,096 bytes on, the true cases below would pass by size and prove nothing about the
  // boxes.
  ASSERT_LT(bytes.size(), 4096u) << "the fixture must be below the size rule";
  const auto moof = bytes.find("moof");
  ASSERT_NE(moof, std::string::npos);
  // An MP4 box starts with a four-byte size, and its type name comes after that. Cutting four
  // bytes before the name therefore drops the whole moof box instead of leaving its size field
  // dangling at the end.
  write_file(dir / "header.mp4", bytes.substr(0, moof - 4));  // ftyp and the empty moov only
  // Copied without the movflags, the file gets an ordinary moov with sample tables and no moof, so
  // looking for fragments alone would miss its pictures.
  run_ffmpeg(
      {"-hide_banner", "-loglevel", "error", "-i", still.string(), "-c", "copy", "-y", (dir / "whole.mp4").string()});
  write_file(dir / "text.mp4", "not a movie");
  const struct {
    const char* name;
    bool content;
  } cases[] = {
      {"still.video.frag.mp4", true},  // fragments with pictures
      {"whole.mp4", true},             // the same copied into a plain movie
      {"header.mp4", false},           // what the muxer writes before the first picture
      {"text.mp4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_content(dir / c.name), c.content) << c.name;
}

// Takes the undersized but real fragment through the whole of finish(), where judging by size
// alone would lose the picture.
TEST(FinishSplit, ShortStillRecordingIsKept) {
  TempDir dir;
  const auto p = paths_in(dir);
  make_still_fragment(p.video);
  make_audio_fragment(p.audio, 1, 2);
  auto out = finish(split_job(p, {"游戏声音"}));
  ASSERT_EQ(out.final_path, p.out);
  // The streamed text is evaluated only when the expectation fails, which means there is at least
  // one warning, so element 0 exists whenever it is read.
  EXPECT_TRUE(out.warnings.empty()) << out.warnings[0];
  EXPECT_NE(describe(p.out).find("Video: h264"), std::string::npos);
}

// Three tracks meet three names, so the read-back agrees and both fragments can go. The failing
// merge in the next test shows that the audio fragment stays when its sound did not reach the
// output.
TEST(FinishSplit, CleanMergeLeavesOnlyTheRecording) {
  TempDir dir;
  const auto p = paths_in(dir);
  make_video_fragment(p.video, 2);
  make_audio_fragment(p.audio, 3, 2);
  auto out = finish(split_job(p, {"混合（游戏+麦克风）", "游戏声音", "麦克风"}));
  EXPECT_EQ(out.final_path, p.out);
  EXPECT_TRUE(out.warnings.empty()) << out.warnings[0];
  EXPECT_FALSE(fs::exists(p.video));
  EXPECT_FALSE(fs::exists(p.audio));
}

TEST(FinishSplit, FailedMergeFallsBackToSilentVideo) {
  TempDir dir;
  const auto p = paths_in(dir);
  make_video_fragment(p.video, 2);
  make_audio_fragment(p.audio, 2, 2);
  // Three names against two recorded tracks make the read-back fail. The picture is still
  // delivered under the final name and its fragment removed, but the audio fragment must survive
  // because it then holds the only copy of the sound.
  auto out = finish(split_job(p, {"混合（游戏+麦克风）", "游戏声音", "麦克风"}));
  EXPECT_EQ(out.final_path, p.out);
  ASSERT_EQ(out.warnings.size(), 1u);
  EXPECT_EQ(out.warnings[0],
            "合并产物读回校验失败：应有 3 条音轨，实际 2 条；已回退为无声视频；音频源片段保留：" + p.audio.string());
  EXPECT_TRUE(fs::exists(p.audio));
  EXPECT_FALSE(fs::exists(p.video));
  EXPECT_EQ(describe(p.out).find("Audio:"), std::string::npos);
}

TEST(FinishSplit, FragmentTable) {
  struct Case {
    const char* what;
    std::uintmax_t video_bytes;  // 0: missing; 1: a real video fragment
    std::uintmax_t audio_bytes;  // 0: missing
    std::vector<std::string> names;
    bool final_file;
    std::vector<std::string> warnings;  // "{audio}" stands for the audio fragment's path
    bool video_left, audio_left;
  };
  // The filler letters contain no MP4 boxes, so they count as empty below 4,096 bytes, while
  // 1,000,000 of them count as audio worth keeping. An empty audio fragment stays beside a
  // delivered picture but is removed when there is no picture either. Without track names no sound
  // was expected, so its absence brings no warning.
  const Case cases[] = {
      {"audio of 4,095 bytes beside a picture",
       1,
       4095,
       {"游戏声音", "麦克风"},
       true,
       {"音频片段没有内容，本次录像只有画面（音频轨缺失）"},
       false,
       true},
      {"the same without track names", 1, 4095, {}, true, {}, false, true},
      {"no picture, audio kept",
       100,
       1'000'000,
       {"游戏声音"},
       false,
       {"没有可用画面，但有内容的音频片段已保留：{audio}"},
       false,
       true},
      {"nothing at all", 0, 0, {"游戏声音"}, false, {}, false, false},
      {"two empty files", 300, 200, {"游戏声音"}, false, {}, false, false},
  };
  for (const auto& c : cases) {
    // Each row gets its own directory; otherwise a fragment left by one row would be found by the
    // checks of the next.
    TempDir dir;
    const auto p = paths_in(dir);
    // The value 1 is a marker and not a size, so it has to be tested before the branch that writes
    // that many filler bytes.
    if (c.video_bytes == 1) make_video_fragment(p.video, 2);
    else if (c.video_bytes) write_file(p.video, std::string(c.video_bytes, 'v'));
    if (c.audio_bytes) write_file(p.audio, std::string(c.audio_bytes, 'a'));
    auto out = finish(split_job(p, c.names));
    EXPECT_EQ(out.final_path.has_value(), c.final_file) << c.what;
    if (c.final_file) {
      EXPECT_EQ(*out.final_path, p.out) << c.what;
    }
    std::vector<std::string> want;
    // Taken by value because the text is rewritten: the audio path is known only once the row's
    // directory exists. The 7 is the length of "{audio}".
    for (auto w : c.warnings) {
      if (auto at = w.find("{audio}"); at != std::string::npos) w.replace(at, 7, p.audio.string());
      want.push_back(w);
    }
    // The whole list is compared, so an extra warning or a different order fails as well.
    EXPECT_EQ(out.warnings, want) << c.what;
    EXPECT_EQ(fs::exists(p.video), c.video_left) << c.what;
    EXPECT_EQ(fs::exists(p.audio), c.audio_left) << c.what;
  }
}

// Neither fragment exists, which leaves the process itself as the subject. Trouble with it comes
// first in the warnings, hence the checks on element 0.
TEST(FinishSplit, AudioProcessThatWillNotEndIsKilled) {
  TempDir dir;
  const auto p = paths_in(dir);
  // With exec the shell becomes the sleep, so the pid read below is the sleeper's own. Without it,
  // killing that pid would end the shell and could leave the sleep running.
  const auto stuck = fake_program(dir / "stuck", "exec sleep 60");
  auto proc = media::encode::ffmpeg_file::spawn_encoder(stuck, {}, false, "varo-rec-audio-err");
  ASSERT_TRUE(proc) << proc.error();
  // Read before the handle is moved into the job, which owns the process from then on.
  const int pid = static_cast<int>(proc->pid());
  auto job = split_job(p, {"游戏声音"});
  job.audio_process = std::move(*proc);
  auto out = finish(std::move(job));
  ASSERT_FALSE(out.warnings.empty());
  EXPECT_EQ(out.warnings[0], "音频进程收尾异常：音频进程收尾超时，已强制结束（音频可播到最后一片）");
  EXPECT_FALSE(process_alive(pid));

  // This one ends by itself with code 1, so no time limit is involved and the warning quotes its
  // stderr instead: both lines, joined by a line break, without the final one.
  const auto failing =
      fake_program(dir / "failing", "echo 'pipe:3: Broken pipe' >&2\necho 'Conversion failed!' >&2\nexit 1");
  auto bad = media::encode::ffmpeg_file::spawn_encoder(failing, {}, false, "varo-rec-audio-err");
  ASSERT_TRUE(bad) << bad.error();
  auto job2 = split_job(p, {"游戏声音"});
  job2.audio_process = std::move(*bad);
  auto out2 = finish(std::move(job2));
  ASSERT_FALSE(out2.warnings.empty());
  EXPECT_EQ(out2.warnings[0], "音频进程收尾异常：pipe:3: Broken pipe\nConversion failed!");
}

// An audio process that is still writing out its fragment when the pipes close, for longer than
// the eight seconds a silent one gets: it is let finish, and the sound is whole.
TEST(FinishSplit, AudioProcessStillWritingIsWaitedFor) {
  TempDir dir;
  const auto p = paths_in(dir);
  make_video_fragment(p.video, 3);
  make_audio_fragment(dir / "whole.mp4", 1, 3);
  // The script copies the file in twelve pieces, with the piece size rounded up so that none of
  // the tail is lost. For 1,000 bytes, (1000 + 11) / 12 gives 84, and twelve pieces reach 1,008;
  // plain division would give 83 and stop at 996. The output grows every second, which is what
  // tells this process from a silent one.
  const auto bytes = fs::file_size(dir / "whole.mp4");
  // Twelve pieces a second apart: it has finished after twelve seconds.
  const auto slow = fake_program(
      dir / "slow", fmt::format("n={}\nfor i in 0 1 2 3 4 5 6 7 8 9 10 11; do\n"
                                "  dd if={} of={} bs=$(((n + 11) / 12)) skip=$i seek=$i count=1 conv=notrunc "
                                "status=none\n  sleep 1\ndone\nexit 0",
                                bytes, (dir / "whole.mp4").string(), p.audio.string()));
  auto proc = media::encode::ffmpeg_file::spawn_encoder(slow, {}, false, "varo-rec-audio-err");
  ASSERT_TRUE(proc) << proc.error();
  auto job = split_job(p, {"游戏声音"});
  job.audio_process = std::move(*proc);
  auto out = finish(std::move(job));
  EXPECT_EQ(out.final_path, p.out);
  EXPECT_TRUE(out.warnings.empty()) << out.warnings[0];
  EXPECT_NE(describe(p.out).find("Audio: aac"), std::string::npos);
}

// An audio process that does nothing is ended; what it left is measured against the picture, and
// a track that stops short is told with the seconds it lacks, never as playable to its end.
TEST(FinishSplit, EndedAudioProcessTellsWhatEachTrackLacks) {
  // The picture lasts six seconds in both rows. Six seconds of sound leave nothing to report
  // beyond the forced end; two seconds leave about four missing. The expected text stops at the
  // decimal point, so the exact fraction does not matter.
  const struct {
    double audio_secs;
    std::string_view want;  // the start of the first warning; "" for the whole text below
  } cases[] = {
      {6, ""},
      {2, "音频进程收尾异常：音频进程收尾超时，已强制结束：游戏声音缺最后 4."},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto p = paths_in(dir);
    make_video_fragment(p.video, 6);
    make_audio_fragment(p.audio, 1, c.audio_secs);
    // The fragment is already complete on disk and the sleeper adds nothing to it, so finish()
    // sees no growth and has to end the process.
    const auto stuck = fake_program(dir / "stuck", "exec sleep 60");
    auto proc = media::encode::ffmpeg_file::spawn_encoder(stuck, {}, false, "varo-rec-audio-err");
    ASSERT_TRUE(proc) << proc.error();
    auto job = split_job(p, {"游戏声音"});
    job.audio_process = std::move(*proc);
    auto out = finish(std::move(job));
    EXPECT_EQ(out.final_path, p.out);
    ASSERT_FALSE(out.warnings.empty()) << c.audio_secs;
    if (c.want.empty()) {
      EXPECT_EQ(out.warnings[0], "音频进程收尾异常：音频进程收尾超时，已强制结束（音频可播到最后一片）");
    } else {
      EXPECT_TRUE(out.warnings[0].starts_with(c.want)) << out.warnings[0];
      EXPECT_EQ(out.warnings[0].find("可播到最后"), std::string::npos) << out.warnings[0];
    }
  }
}

// Both forms a single process leaves: a finished movie, and where ffmpeg has no hybrid mode a
// plain fragmented file whose moov states no lengths.
TEST(FinishSingle, ATrackShorterThanThePictureIsTold) {
  for (const std::vector<std::string>& form :
       {std::vector<std::string>{}, {"-movflags", "+frag_keyframe+empty_moov+default_base_moof"}}) {
    TempDir dir;
    const fs::path file = dir / "s.mp4";
    // Nothing here asks ffmpeg to stop at the shortest input, so each one runs to its own end:
    // five seconds of picture and two of sound in the same file.
    std::vector<std::string> args{"-hide_banner",
                                  "-loglevel",
                                  "error",
                                  "-f",
                                  "lavfi",
                                  "-i",
                                  "testsrc=s=64x64:r=10:d=5",
                                  "-f",
                                  "lavfi",
                                  "-i",
                                  "sine=f=440:sample_rate=48000:d=2",
                                  "-c:v",
                                  "libx264",
                                  "-preset",
                                  "ultrafast",
                                  "-g",
                                  "10",
                                  "-c:a",
                                  "aac"};
    args.insert(args.end(), form.begin(), form.end());
    args.insert(args.end(), {"-y", file.string()});
    run_ffmpeg(args);
    // In the single-process form the recording already lies at output_path, so no fragment paths
    // are given and there is nothing to merge.
    FinishJob job;
    job.single_process = true;
    job.ffmpeg_path = real_ffmpeg();
    job.output_path = file;
    job.track_names = {"游戏声音"};
    auto out = finish(std::move(job));
    EXPECT_EQ(out.final_path, file);
    ASSERT_EQ(out.warnings.size(), 1u) << form.size();
    // Five seconds less two. Two seconds at 48 kHz are 93.75 AAC frames of 1,024 samples, so the
    // sound does not end exactly on the second and the fraction is left out of the comparison.
    EXPECT_TRUE(out.warnings[0].starts_with("游戏声音：音视频时长差 3.")) << out.warnings[0];
  }
}

TEST(FinishSingle, OutputChecks) {
  TempDir dir;
  // The directory is still empty at this point, so this job meets a missing output, which is
  // worded differently from a file without pictures.
  FinishJob job;
  job.single_process = true;
  job.ffmpeg_path = real_ffmpeg();
  job.output_path = dir / "s.mp4";
  EXPECT_EQ(finish(std::move(job)).warnings, std::vector<std::string>{"录制进程没有产出文件"});

  // One byte under the limit and without any boxes, the file counts as a bare header. It is
  // deleted and no final path is returned, so nothing unplayable is presented as a recording.
  write_file(dir / "s.mp4", std::string(4095, 'x'));
  FinishJob small;
  small.single_process = true;
  small.ffmpeg_path = real_ffmpeg();
  small.output_path = dir / "s.mp4";
  auto out = finish(std::move(small));
  EXPECT_EQ(out.warnings, std::vector<std::string>{"录制未能写入任何画面（只有封装头）"});
  EXPECT_FALSE(out.final_path);
  EXPECT_FALSE(fs::exists(dir / "s.mp4"));
}

TEST(FinishSingle, DecodeCheckToleratesFiveErrorLines) {
  TempDir dir;
  write_file(dir / "s.mp4", std::string(4096, 'x'));  // exactly 4,096 bytes: kept and checked
  for (int lines : {5, 6}) {
    std::string body;
    // Every error is padded with spaces and followed by an empty line. Six errors thus make twelve
    // lines of output, yet the warning must count 6 and quote the first one trimmed.
    for (int i = 1; i <= lines; ++i) body += "echo '  [h264] error " + std::to_string(i) + "  ' >&2\necho '' >&2\n";
    const auto ff = fake_program(dir / ("ff" + std::to_string(lines)), body + "exit 0");
    FinishJob job;
    job.single_process = true;
    job.ffmpeg_path = ff;
    job.output_path = dir / "s.mp4";
    auto out = finish(std::move(job));
    // A warning about damage does not cost the user the file. The later runs depend on that too,
    // as s.mp4 is written only once, before the loop.
    EXPECT_EQ(out.final_path, dir / "s.mp4");
    if (lines == 5) {
      EXPECT_TRUE(out.warnings.empty());
    } else {
      EXPECT_EQ(out.warnings, std::vector<std::string>{
                                  "产物解码自检发现 6 条错误（抽查前 3 秒）：画面可能损坏。首条：[h264] error 1——"
                                  "建议降低码率/帧率后重录，或用其他播放器交叉验证"});
    }
  }
  FinishJob gone;
  gone.single_process = true;
  gone.ffmpeg_path = dir / "no-such-ffmpeg";
  gone.output_path = dir / "s.mp4";
  auto out = finish(std::move(gone));
  EXPECT_EQ(out.final_path, dir / "s.mp4");
  EXPECT_TRUE(out.warnings.empty()) << "a check that cannot run is skipped";
}

TEST(EncoderProcess, WaitAndRelease) {
  TempDir dir;
  // Ignores the end of its input, like an encoder that stopped reading.
  const auto deaf = fake_program(dir / "deaf", "exec sleep 60");
  auto enc = media::encode::ffmpeg_file::spawn_encoder(deaf, {}, true, "varo-rec-ffmpeg-err");
  ASSERT_TRUE(enc) << enc.error();
  // One second is far less than the sixty the script sleeps, so the time limit is certain to
  // strike. A forced end is still a successful wait: the message comes as the value inside the
  // result, not as its error.
  auto r = media::encode::ffmpeg_file::wait_encoder_exit(*enc, std::chrono::seconds(1));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "录制进程收尾超时，已强制结束（文件可播放到最后一秒）");

  // The script prints its lines and then reads its input to the end before it exits with 2. It can
  // finish within the ten seconds only if waiting also closes that input; otherwise the result
  // would be the timeout text.
  const auto chatty = fake_program(
      dir / "chatty", "i=0\nwhile [ $i -lt 40 ]; do echo \"line $i\" >&2; i=$((i+1)); done\ncat > /dev/null\nexit 2");
  auto enc2 = media::encode::ffmpeg_file::spawn_encoder(chatty, {}, true, "varo-rec-ffmpeg-err");
  ASSERT_TRUE(enc2) << enc2.error();
  auto r2 = media::encode::ffmpeg_file::wait_encoder_exit(*enc2, std::chrono::seconds(10));
  ASSERT_TRUE(r2);
  ASSERT_TRUE(*r2);
  EXPECT_TRUE(r2->value().starts_with("line 8\nline 9\n")) << "the last 32 of 40 lines";
  EXPECT_TRUE(r2->value().ends_with("\nline 39"));

  // As the writer's input: whether it has ended, and its last words when it has.
  const auto quitter = fake_program(dir / "quitter", "echo 'Unknown encoder' >&2\nexit 1");
  auto enc4 = media::encode::ffmpeg_file::spawn_encoder(quitter, {}, true, "varo-rec-ffmpeg-err");
  ASSERT_TRUE(enc4);
  media::encode::EncoderInput& input = *enc4;
  // The script ends in its own time after the spawn, so its exit is polled for. The next line asks
  // once more and must get the same text, so the tail has to outlive the call that first noticed
  // the exit.
  ASSERT_TRUE(eventually([&] { return input.exited_tail().has_value(); }, 5000));
  EXPECT_EQ(input.exited_tail(), "Unknown encoder");

  // Dropped while running: ended, reaped, out of the registry.
  const auto running = fake_program(dir / "running", "exec sleep 60");
  // Declared outside the block because the handle is destroyed at its closing brace and the pid is
  // still needed for the checks after it.
  int pid = 0;
  {
    auto enc3 = media::encode::ffmpeg_file::spawn_encoder(running, {}, true, "varo-rec-ffmpeg-err");
    ASSERT_TRUE(enc3);
    pid = static_cast<int>(enc3->pid());
    EXPECT_TRUE(process_alive(pid));
    EXPECT_EQ(enc3->exited_tail(), std::nullopt);
    // The sleeper never reads, but ten bytes fit into the pipe's buffer, so the write succeeds
    // without blocking.
    EXPECT_EQ(media::encode::mf_encoder::write_encoder_input(*enc3, std::vector<std::uint8_t>(10, 1)), Status{});
    enc3->close_stdin();
    EXPECT_EQ(media::encode::mf_encoder::write_encoder_input(*enc3, std::vector<std::uint8_t>(10, 1)).error(),
              "录制进程输入已关闭");
  }
  EXPECT_FALSE(process_alive(pid));
  const auto registry = media::encode::children::registry_path();
  ASSERT_TRUE(registry);
  // By its entries, not the text: another child's start time may hold the pid's digits.
  for (const auto& e : media::encode::children::parse_entries(read_file(*registry)))
    EXPECT_NE(e.pid, static_cast<std::uint32_t>(pid));
}

// An encoder that dies mid-recording closes its input a moment before it can be waited for, so the
// writer's next unit fails to go in first: the recording still says the process ended, with its
// last words, not that a write failed.
TEST(EncoderProcess, AWriteIntoAnEncoderOnItsWayOutTellsItsEnd) {
  TempDir dir;
  // The script closes its input at once but lives on for 0.2 seconds. In that gap writes already
  // fail while the process cannot yet be reaped, so the writer has to wait for the exit before it
  // can report the last words.
  const auto dying = fake_program(dir / "dying", "exec 0<&-\necho 'Conversion failed!' >&2\nsleep 0.2\nexit 1");
  auto enc = media::encode::ffmpeg_file::spawn_encoder(dying, {}, true, "varo-rec-ffmpeg-err");
  ASSERT_TRUE(enc) << enc.error();
  AccessUnitSink sink;
  sink.encoder = &*enc;
  const std::vector<std::uint8_t> unit(4096, 1);
  Status r;
  // The first units may still fit into the pipe before the script closes its end, so writing goes
  // on until one fails. The bound keeps the test from looping forever if none does.
  for (int i = 0; i < 10'000 && r; ++i) r = ts_mux::write_access_unit(sink, unit);
  ASSERT_FALSE(r) << "the closed input never failed a write";
  EXPECT_EQ(r.error(), "录制进程异常退出：Conversion failed!");
}

}  // namespace
}  // namespace varo::recorder::ffmpeg_file
