// The replay buffer's pieces that need no display: the status record and its JSON, the segment
// list, the export's readings and checks, a save against real ffmpeg-made segments and against
// stand-in exporters, the start's free-space rule, the buffer folders.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "core/io.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "media/tests/recording_support.hpp"
#include "platform/audio_pipe.hpp"
#include "replay/commands.hpp"
#include "replay/export.hpp"
#include "replay/segment_writer.hpp"
#include "replay/segments.hpp"
#include "replay/session.hpp"
#include "replay/state.hpp"
#include "replay/ts_join.hpp"
#include "replay/writing.hpp"

namespace varo::replay {
namespace {

namespace fs = std::filesystem;
using namespace media::testsupport;

// The tests stand in for the buffer's own writer: ffmpeg writes one-second MPEG-TS segments into
// the buffer folder and lists them in list.csv, as the session does.
std::vector<std::string> into_buffer_segments(std::vector<std::string> args, const fs::path& buffer) {
  args.insert(args.end(),
              {"-f", "segment", "-segment_time", "1", "-segment_format", "mpegts", "-segment_format_options",
               "pes_payload_size=0", "-reset_timestamps", "0", "-segment_list", (buffer / "list.csv").string(),
               "-segment_list_type", "csv", (buffer / "seg_%04d.ts").string()});
  return args;
}

std::string sine(int hz) { return fmt::format("sine=frequency={}:sample_rate=48000", hz); }

// The stand-in's source: `pictures` seconds of test pictures beside two sound tracks, the lavfi
// sources `first` and `second` (`sound` and `second_sound` seconds long), the pictures coded by x264
// at `preset` (with `video` options after it) with a key picture every 30, the sound as AAC.
std::vector<std::string> pictures_and_two_tones(const std::string& pictures, const std::string& sound,
                                                const std::string& second_sound, const std::string& first,
                                                const std::string& second, const std::string& preset,
                                                const std::vector<std::string>& video = {}) {
  std::vector<std::string> a{"-hide_banner",
                             "-loglevel",
                             "error",
                             "-t",
                             pictures,
                             "-f",
                             "lavfi",
                             "-i",
                             "testsrc2=size=160x120:rate=30",
                             "-t",
                             sound,
                             "-f",
                             "lavfi",
                             "-i",
                             first,
                             "-t",
                             second_sound,
                             "-f",
                             "lavfi",
                             "-i",
                             second,
                             "-map",
                             "0",
                             "-map",
                             "1",
                             "-map",
                             "2",
                             "-c:v",
                             "libx264",
                             "-preset",
                             preset};
  a.insert(a.end(), video.begin(), video.end());
  a.insert(a.end(), {"-g", "30", "-sc_threshold", "0", "-c:a", "aac"});
  return a;
}

// ---- Status -------------------------------------------------------------------------------------

TEST(ReplayStatusJson, KeysInOrderFloatsShortestAndNotFiniteAsNull) {
  ReplayShared sh;
  sh.set_phase(ReplayPhase::exporting);
  sh.set_buffered_seconds(12.1f);
  sh.set_dropped_ratio(std::numeric_limits<float>::quiet_NaN());
  sh.buffer_bytes = 7;
  sh.set_error("e");
  sh.set_hotkey("Ctrl+Alt+F10", true);
  EXPECT_EQ(
      session::status(sh).to_json().dump(),
      R"({"phase":"exporting","bufferedSeconds":12.1,"bufferBytes":7,"droppedFrames":0,"droppedRatio":null,)"
      R"("lastExport":null,"error":"e","hotkeyReady":true,"hotkey":"Ctrl+Alt+F10","recent":[],"outputDir":null})");
  sh.set_dropped_ratio(std::numeric_limits<float>::infinity());
  EXPECT_TRUE(session::status(sh).to_json()["droppedRatio"].is_null());
}

TEST(ReplayStatusJson, PoisonedFieldsReadEmptyAndTheRestStays) {
  ReplayShared sh;
  sh.set_phase(ReplayPhase::ready);
  sh.record_export("/a.mp4");
  sh.phase.poison();
  sh.recent.poison();
  sh.hotkey.poison();
  sh.set_hotkey("Ctrl+Alt+F9", true);  // the flag is stored although the text's lock is poisoned
  const auto st = session::status(sh);
  EXPECT_EQ(st.phase, ReplayPhase::off);
  EXPECT_TRUE(st.recent.empty());
  EXPECT_EQ(st.hotkey, "");
  EXPECT_TRUE(st.hotkey_ready);
  EXPECT_EQ(st.last_export, "/a.mp4");
}

TEST(ReplayStatusJson, RecordExportMovesARepeatToTheFrontAndKeepsFive) {
  ReplayShared sh;
  for (const char* p : {"1", "2", "3", "4", "5"}) sh.record_export(p);
  sh.record_export("3");
  EXPECT_EQ(session::status(sh).recent, (std::vector<std::string>{"3", "5", "4", "2", "1"}));
  sh.record_export("6");
  EXPECT_EQ(session::status(sh).recent, (std::vector<std::string>{"6", "3", "5", "4", "2"}));
  EXPECT_EQ(session::status(sh).last_export, "6");
}

// ---- Segment list -------------------------------------------------------------------------------

TEST(SegmentList, LinesThatDoNotParseAreSkippedAndCommaNamesKept) {
  const auto segs = parse_segment_lines(
      "seg_0001.ts,0.0,1.0\r\n\n  seg_0002.ts , 1.0 , 2.0  \nbad line\na,b\nx.ts,3,2\nx.ts,nan?,2\n"
      "my,clip.ts,1.5,2.5\nseg_0003.ts,2.0");
  EXPECT_EQ(segs, (std::vector<ReplaySegment>{{"seg_0001.ts", 0, 1}, {"seg_0002.ts", 1, 2}, {"my,clip.ts", 1.5, 2.5}}));
}

TEST(SegmentList, OnlyNonEmptyRegularFilesCountAndTheSpanIsTheirs) {
  TempDir dir;
  write_file(dir / "a.ts", "12345");
  write_file(dir / "e.ts", "");
  fs::create_directory(dir / "d.ts");
  fs::create_symlink(dir / "a.ts", dir / "l.ts");
  write_file(dir / "b.ts", "678");
  write_file(dir / "list.csv",
             "a.ts,3.0,4.0\ne.ts,4,5\nd.ts,5,6\nl.ts,6,7\nmissing.ts,7,8\n../a.ts,7,8\nb.ts,62.0,63.0\ngarbage\n");
  const auto list = session::read_segment_list(dir.path);
  ASSERT_EQ(list.segments.size(), 2u);
  EXPECT_EQ(list.skipped, 5u);
  EXPECT_EQ(list.total_bytes, 8u);
  EXPECT_FLOAT_EQ(list.span_seconds, 60.0f);
  EXPECT_EQ(session::read_segment_list(dir / "none").segments.size(), 0u);
  write_file(dir / "list.csv", "b.ts,9,10\na.ts,3,4\n");
  EXPECT_FLOAT_EQ(session::read_segment_list(dir.path).span_seconds, 0.0f);
  write_file(dir / "list.csv", std::string("a.ts,3,4\n\xff\n"));
  EXPECT_TRUE(session::read_segment_list(dir.path).segments.empty());
}

// After a step down: the earlier writer's entries make way, one by one, for the segments the new
// writer lists and the one it is writing.
TEST(SegmentList, CarriedEntriesMakeWayForTheNewWriter) {
  TempDir dir;
  for (int i = 0; i < 6; ++i) write_file(dir / segment_name(i), "x");
  const CarriedSegments carried{
      {{"seg_0001.ts", 1, 2}, {"seg_0002.ts", 2, 3}, {"seg_0003.ts", 3, 4}, {"seg_0004.ts", 4, 5}}, 5, 6};
  struct Case {
    const char* own;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"", {"seg_0001.ts", "seg_0002.ts", "seg_0003.ts", "seg_0004.ts"}},
      {"seg_0005.ts,5,6\n", {"seg_0001.ts", "seg_0002.ts", "seg_0003.ts", "seg_0004.ts", "seg_0005.ts"}},
      {"seg_0005.ts,5,6\nseg_0000.ts,6,7\n",
       {"seg_0002.ts", "seg_0003.ts", "seg_0004.ts", "seg_0005.ts", "seg_0000.ts"}},
      {"seg_0005.ts,5,6\nseg_0000.ts,6,7\nseg_0001.ts,7,8\nseg_0002.ts,8,9\n",
       {"seg_0004.ts", "seg_0005.ts", "seg_0000.ts", "seg_0001.ts", "seg_0002.ts"}},
  };
  for (const auto& c : cases) {
    write_file(dir / "list.csv", c.own);
    const auto list = session::read_segment_list(dir.path, carried);
    std::vector<std::string> names;
    for (const auto& seg : list.segments) names.push_back(seg.name);
    EXPECT_EQ(names, c.names) << c.own;
    EXPECT_EQ(list.total_bytes, c.names.size()) << c.own;
    EXPECT_FLOAT_EQ(list.span_seconds, static_cast<float>(list.segments.back().end - list.segments.front().start));
  }
  EXPECT_EQ(segment_number("seg_0042.ts"), 42u);
  for (const char* odd : {"seg_42.ts", "seg_0042.mp4", "seg_00a2.ts", "seg_0000000042.ts"})
    EXPECT_EQ(segment_number(odd), std::nullopt) << odd;
}

// ---- Export readings and checks -----------------------------------------------------------------

TEST(ExportReadings, ClockProbeAndMeasure) {
  using exports::parse_clock;
  EXPECT_EQ(parse_clock("00:01:02.5"), 62.5);
  EXPECT_EQ(parse_clock("1:2:3:4"), 3723.0);
  EXPECT_FALSE(parse_clock("1:2"));
  EXPECT_FALSE(parse_clock("N/A"));
  const auto p = exports::parse_probe(
      "  Duration: N/A, bitrate: N/A\n  Duration: 00:01:00.04, start: 0.000000, bitrate: 1 kb/s\r\n"
      "  Stream #0:0: Video: h264, yuv420p, 1280x720, 59.94 fps, 60 tbr, 90k tbn\n"
      "  Stream #0:1: Audio: aac, 48000 Hz\n  Stream #0:2: Audio: aac\n",
      false);
  EXPECT_EQ(p.duration, 60.04);
  EXPECT_EQ(p.fps, 59.94);
  EXPECT_EQ(p.tbr, 60.0);
  EXPECT_EQ(p.video_streams, 1u);
  EXPECT_EQ(p.audio_streams, 2u);
  EXPECT_EQ(exports::parse_measure("frame=1 time=00:00:01.00 bitrate\rframe=2 time=00:00:02.50 x\n"), 2.5);
  EXPECT_FALSE(exports::parse_measure("size=N/A time=N/A bitrate=N/A"));
}

// One ffprobe pass describes the saved file: the first picture stream's rates and length, every
// sound stream's length in the file's order, and the container's length.
TEST(ExportReadings, OneProbePass) {
  using O = std::optional<double>;
  struct Case {
    const char* what;
    const char* text;
    O duration, fps, tbr, video;
    std::vector<O> audio;
    std::uint64_t videos;
  };
  const std::vector<Case> cases{
      {"a save with two tracks",
       "stream|codec_type=video|r_frame_rate=60/1|avg_frame_rate=60/1|duration=30.016667\n"
       "stream|codec_type=audio|r_frame_rate=0/0|avg_frame_rate=0/0|duration=30.037333\r\n"
       "stream|codec_type=audio|r_frame_rate=0/0|avg_frame_rate=0/0|duration=12.5\n"
       "format|duration=30.040000\n",
       30.04,
       60.0,
       60.0,
       30.016667,
       {30.037333, 12.5},
       1},
      {"NTSC rates and a stream without a length",
       "stream|codec_type=video|r_frame_rate=30000/1001|avg_frame_rate=30000/1001|duration=N/A\nformat|duration=N/A\n",
       std::nullopt,
       30000.0 / 1001,
       30000.0 / 1001,
       std::nullopt,
       {},
       1},
      {"a second picture stream does not replace the first",
       "stream|codec_type=video|r_frame_rate=30/1|avg_frame_rate=30/1|duration=2\n"
       "stream|codec_type=video|r_frame_rate=1/0|avg_frame_rate=0/0|duration=9\n",
       std::nullopt,
       30.0,
       30.0,
       2.0,
       {},
       2},
      {"what is not ffprobe's is read as nothing",
       "Invalid data found when processing input\nstreamy|codec_type=video\n|duration=5\nformat|duration=-1\n",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {},
       0},
  };
  for (const auto& c : cases) {
    const auto d = exports::parse_ffprobe(c.text, false);
    EXPECT_EQ(d.probe.duration, c.duration) << c.what;
    EXPECT_EQ(d.probe.fps, c.fps) << c.what;
    EXPECT_EQ(d.probe.tbr, c.tbr) << c.what;
    EXPECT_EQ(d.video_seconds, c.video) << c.what;
    EXPECT_EQ(d.audio_seconds, c.audio) << c.what;
    EXPECT_EQ(d.probe.video_streams, c.videos) << c.what;
    EXPECT_EQ(d.probe.audio_streams, c.audio.size()) << c.what;
  }
}

TEST(ExportChecks, WarningsInOrderAndTheFrameRateFigure) {
  exports::ReplayProbe p;
  p.duration = 60.7;
  auto c = exports::check_export(p, 60, 60, std::nullopt, {});
  EXPECT_EQ(c.warning, "导出时长 60.70 秒与设定 60 秒不符（可能缓冲不足）；导出产物没有音频流");
  p.duration = 60.5;
  p.audio_streams = 1;
  p.fps = 59.94;
  p.tbr = 60;
  c = exports::check_export(p, 60, 60, 60.0, {59.75});
  EXPECT_EQ(c.frame_rate, 60.0);
  EXPECT_EQ(
      c.warning,
      "音画时长分叉（音轨 1）：视频 60.00 秒 / 音频 59.75 秒，差 -0.25 秒（音频比视频短；请结合丢帧、音频投递与启动偏移排查）");
  EXPECT_FALSE(exports::check_export(p, 60, 60, 60.0, {60.15}).warning);
  p.fps.reset();
  p.tbr = 30.5;
  EXPECT_FALSE(exports::check_export(p, 60, 30, std::nullopt, {}).warning);
  p.tbr = 30.7;
  EXPECT_EQ(exports::check_export(p, 60, 30, std::nullopt, {}).warning, "导出帧率 30.70 与设定 30 不符");
  // A save across a step down from 60 to 30 fps averages between the two.
  p.fps = 40.39;
  p.tbr = 60;
  const auto across = exports::check_export(p, 60, exports::FrameRates{30, 60}, std::nullopt, {});
  EXPECT_FALSE(across.warning);
  EXPECT_EQ(across.frame_rate, 40.39);
  p.fps = 25;
  p.tbr = 25;
  EXPECT_EQ(exports::check_export(p, 60, exports::FrameRates{30, 60}, std::nullopt, {}).warning,
            "导出帧率 25.00 不在降帧前后的 30–60 之间");
}

TEST(ExportList, TheOpenSegmentIsTheNextNumberOrTheRingsFirst) {
  TempDir dir;
  write_file(dir / "seg_0007.ts", "x");
  EXPECT_EQ(exports::next_segment_name("seg_0006.ts", dir.path), "seg_0007.ts");
  EXPECT_EQ(exports::next_segment_name("seg_0007.ts", dir.path), std::nullopt);
  write_file(dir / "seg_0000.ts", "x");
  EXPECT_EQ(exports::next_segment_name("seg_0007.ts", dir.path), "seg_0000.ts");  // the ring started over
  write_file(dir / "seg_10000.ts", "x");
  EXPECT_EQ(exports::next_segment_name("seg_9999.ts", dir.path), "seg_10000.ts");
  for (const char* odd : {"seg_12.ts", "seg_00x1.ts", "seg_0001.mp4", "other_0001.ts", "seg_.ts"})
    EXPECT_EQ(exports::next_segment_name(odd, dir.path), std::nullopt) << odd;
}

// Transport packets as the tests build them: a PID, the unit-start flag, a counter, with or
// without payload, and (for a picture's first packet) its presentation time.
std::vector<std::uint8_t> ts_packet(std::uint16_t pid, bool start, std::uint8_t cc, bool payload = true,
                                    std::optional<std::uint64_t> pts = std::nullopt) {
  std::vector<std::uint8_t> p(ts::kPacketSize, 0xff);
  p[0] = 0x47;
  p[1] = static_cast<std::uint8_t>((start ? 0x40 : 0) | (pid >> 8));
  p[2] = static_cast<std::uint8_t>(pid & 0xff);
  p[3] = static_cast<std::uint8_t>((payload ? 0x10 : 0x20) | (cc & 0x0f));
  if (!payload) p[4] = 183;
  if (pts) {
    const std::uint64_t t = *pts;
    const std::uint8_t h[] = {0,
                              0,
                              1,
                              0xe0,
                              0,
                              0,
                              0x80,
                              0x80,
                              5,
                              static_cast<std::uint8_t>(0x21 | ((t >> 29) & 0x0e)),
                              static_cast<std::uint8_t>(t >> 22),
                              static_cast<std::uint8_t>(((t >> 14) & 0xfe) | 1),
                              static_cast<std::uint8_t>(t >> 7),
                              static_cast<std::uint8_t>(((t << 1) & 0xfe) | 1)};
    std::copy(std::begin(h), std::end(h), p.begin() + 4);
  }
  return p;
}
std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(TsJoin, AnOpenSegmentEndsBeforeItsLastStartedUnit) {
  const auto a = ts_packet(0x100, true, 0, true, 3000), a2 = ts_packet(0x100, false, 1), b = ts_packet(0x101, true, 0),
             b2 = ts_packet(0x101, false, 1), c = ts_packet(0x100, true, 2, true, 6000);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> data;
    std::size_t end;
  } cases[] = {
      {"empty", {}, 0},
      {"one unit, still open", cat({a, a2}), 0},
      {"two units: the first is whole", cat({a, a2, b, b2}), 2 * ts::kPacketSize},
      {"a cut packet at the end",
       [&] {
         auto d = cat({a, a2, b, c});
         d.resize(d.size() - 100);
         return d;
       }(),
       2 * ts::kPacketSize},
      {"not a transport stream", std::vector<std::uint8_t>(3 * ts::kPacketSize, 0), 0},
  };
  for (const auto& k : cases) EXPECT_EQ(ts::whole_units_end(k.data), k.end) << k.what;
  const auto t = ts::picture_times(cat({b, a, a2, c, b2}));
  EXPECT_EQ(t.first, 3000u);
  EXPECT_EQ(t.last, 6000u);
  EXPECT_FALSE(ts::picture_times(cat({b, b2})).first);
}

TEST(TsJoin, CountersRunOnAcrossFilesAndPacketsWithoutPayloadRepeatTheirs) {
  ts::ContinuityJoin join;
  auto first = cat({ts_packet(0x100, true, 0), ts_packet(0x100, false, 1), ts_packet(0x101, true, 5)});
  ASSERT_TRUE(join.append(first));
  EXPECT_EQ(first[3] & 0x0f, 0);  // the first file keeps its numbers
  EXPECT_EQ(first[ts::kPacketSize * 2 + 3] & 0x0f, 5);
  // The next file starts each stream afresh; a PCR-only packet (no payload) comes first on 0x101.
  auto second = cat({ts_packet(0x101, false, 9, false), ts_packet(0x100, true, 0), ts_packet(0x100, false, 1),
                     ts_packet(0x101, true, 10), ts_packet(0x1fff, false, 3)});
  ASSERT_TRUE(join.append(second));
  auto cc = [&](std::size_t i) { return second[ts::kPacketSize * i + 3] & 0x0f; };
  EXPECT_EQ(cc(0), 5);  // repeats the last counter
  EXPECT_EQ(cc(1), 2);
  EXPECT_EQ(cc(2), 3);
  EXPECT_EQ(cc(3), 6);
  EXPECT_EQ(cc(4), 3);                                  // null packets are left alone
  EXPECT_EQ(second[ts::kPacketSize + 3] & 0xf0, 0x10);  // the flags stay
  auto torn = cat({ts_packet(0x100, true, 0)});
  torn.pop_back();
  EXPECT_FALSE(join.append(torn));
  auto bad = cat({ts_packet(0x100, true, 0)});
  bad[0] = 0;
  EXPECT_FALSE(join.append(bad));
  auto next = cat({ts_packet(0x100, true, 0)});
  ASSERT_TRUE(join.append(next));
  EXPECT_EQ(next[3] & 0x0f, 4);  // the refused files changed nothing
}

TEST(ExportList, TheLimitFollowsTheData) {
  TempDir dir;
  write_file(dir / "a.ts", std::string(6 * 5'242'880, 'x'));
  EXPECT_EQ(exports::time_limit(dir / "export.ffconcat").count(), 186);
  EXPECT_EQ(exports::time_limit("export.ffconcat").count(), 180);
}

// ---- A save against real segments and stand-in exporters ----------------------------------------

class SnapshotSave : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(buffer);
    // Three one-second segments with a video and two audio streams, as the segment writer leaves them.
    run_ffmpeg({"-hide_banner",
                "-loglevel",
                "error",
                "-f",
                "lavfi",
                "-i",
                "testsrc2=size=160x120:rate=30",
                "-f",
                "lavfi",
                "-i",
                "sine=frequency=440",
                "-f",
                "lavfi",
                "-i",
                "sine=frequency=880",
                "-t",
                "3",
                "-map",
                "0",
                "-map",
                "1",
                "-map",
                "2",
                "-c:v",
                "libx264",
                "-g",
                "30",
                "-c:a",
                "aac",
                "-f",
                "segment",
                "-segment_time",
                "1",
                "-segment_format",
                "mpegts",
                "-reset_timestamps",
                "0",
                "-segment_list",
                (buffer / "list.csv").string(),
                "-segment_list_type",
                "csv",
                (buffer / "seg_%04d.ts").string()});
    ctx.buffer_dir = buffer;
    ctx.n = 15;
    ctx.loop_start = std::chrono::steady_clock::now();
    ctx.save_dir = "  " + (tmp / "out").string() + " ";
    ctx.fps = 30;
    ctx.width = 160;
    ctx.height = 120;
    ctx.file_template = "{产品名}_{日期}_{时间}";
    ctx.ffmpeg = real_ffmpeg();
    ctx.shared = std::make_shared<ReplayShared>();
    ctx.shared->set_phase(ReplayPhase::ready);
  }
  void TearDown() override {
    exports::testing::set_time_limit(std::nullopt);
    exports::testing::set_before_copy(nullptr);
  }
  void each_stream_runs_on_across_a_step_down(const char* first_sound, bool next_begins_quiet,
                                              const char* first_pictures);
  TempDir tmp;
  fs::path buffer = tmp / "buf";
  exports::SnapshotContext ctx;
};

TEST_F(SnapshotSave, JoinsTheSegmentsIntoAPlayableFileAndRecordsIt) {
  ctx.shared->set_error("old hotkey failure");
  const auto r = exports::snapshot_export(ctx);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->starts_with((tmp / "out" / "VT回放_").string())) << *r;
  EXPECT_TRUE(r->ends_with(".mp4")) << *r;
  const auto st = session::status(*ctx.shared);
  EXPECT_EQ(st.phase, ReplayPhase::ready);
  EXPECT_EQ(st.error, std::nullopt);
  EXPECT_EQ(st.recent, std::vector<std::string>{*r});
  EXPECT_FALSE(fs::exists(buffer / "export-snapshot"));
  const std::string d = describe(*r);
  EXPECT_NE(d.find("handler_name    : 麦克风"), std::string::npos) << d;
  // A second save in the same second is numbered, not overwritten.
  const auto again = exports::snapshot_export(ctx);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *r);
}

TEST_F(SnapshotSave, FailuresGiveTheirTextsAndTheBufferStaysReady) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::string error_prefix;
  };
  const std::vector<Case> cases{
      {"empty buffer", [&] { fs::remove(buffer / "list.csv"); }, "缓冲里还没有可导出的画面（刚启动？请稍等几秒再试）"},
      {"only garbage and empty segments listed",
       [&] {
         write_file(buffer / "seg_0000.ts", "");
         write_file(buffer / "list.csv", "garbage\nseg_0000.ts,0,1\n");
       },
       "缓冲里还没有可导出的画面"},
      {"save folder cannot be made",
       [&] {
         write_file(tmp / "file", "x");
         ctx.save_dir = (tmp / "file" / "sub").string();
       },
       "创建保存目录失败："},
      {"hanging exporter",
       [&] {
         ctx.ffmpeg =
             fake_program(tmp / "ff-hang", "#!/bin/sh\nfor a; do last=$a; done\necho x > \"$last\"\nexec sleep 30\n");
         exports::testing::set_time_limit(std::chrono::seconds(1));
       },
       "导出超时（1 秒无结果，已终止），未生成可用文件"},
      {"exporter fails",
       [&] { ctx.ffmpeg = fake_program(tmp / "ff-fail", "#!/bin/sh\nprintf 'a\\nb\\nc\\nd\\n' >&2\nexit 1\n"); },
       "导出失败（退出码 1）\n详情：a / b / c\n"},
      // ffmpeg's ENOSPC is English; the save says the disk is full, in Chinese, before the mark.
      {"exporter on a full disk",
       [&] {
         ctx.ffmpeg = fake_program(
             tmp / "ff-full",
             "#!/bin/sh\necho '[mp4 @ 0x5] Error writing trailer of out.mp4: No space left on device' >&2\nexit 1\n");
       },
       "导出失败（退出码 1）：磁盘空间不足，"},
  };
  for (const auto& c : cases) {
    SetUp();
    c.setup();
    const auto r = exports::snapshot_export(ctx);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << c.what << ": " << r.error();
    const auto st = session::status(*ctx.shared);
    EXPECT_EQ(st.phase, ReplayPhase::ready) << c.what;
    EXPECT_EQ(st.error, r.error()) << c.what;
    TearDown();
  }
  // The hanging exporter's partial output is gone.
  for (auto& e : fs::directory_iterator(tmp.path)) EXPECT_FALSE(e.path().extension() == ".mp4");
}

TEST_F(SnapshotSave, AJoinWhoseWritesFailSaysSoWhicheverSegmentMetTheFailure) {
  const auto listed = session::read_segment_list(buffer);
  ASSERT_EQ(listed.segments.size(), 3u);
  // Every write fails (no room on the device). Each segment is written behind the read of the
  // next: the failure of one before the last comes back at the next write, the last one's at the end.
  for (std::size_t take : {3u, 1u}) {
    const std::vector<ReplaySegment> some(listed.segments.end() - static_cast<std::ptrdiff_t>(take),
                                          listed.segments.end());
    const auto r = exports::join_segments(buffer, some, std::nullopt, 30, 15, fs::path("/dev/full"));
    ASSERT_FALSE(r) << take;
    EXPECT_TRUE(r.error().starts_with("写入导出快照失败：")) << take << ": " << r.error();
  }
}

TEST_F(SnapshotSave, AJoinIntoAPipeReadSlowlyIsTheSameJoinAsIntoAFile) {
  // Eight segments, each many times the pipe's one page: the join runs ahead of its reader, and a
  // buffer it fills again while the pipe still holds part of it shows as changed bytes.
  fs::remove_all(buffer);
  fs::create_directories(buffer);
  run_ffmpeg({"-hide_banner",
              "-loglevel",
              "error",
              "-f",
              "lavfi",
              "-i",
              "testsrc2=size=320x240:rate=30",
              "-f",
              "lavfi",
              "-i",
              "sine=frequency=440",
              "-t",
              "8",
              "-map",
              "0",
              "-map",
              "1",
              "-c:v",
              "libx264",
              "-g",
              "30",
              "-c:a",
              "aac",
              "-f",
              "segment",
              "-segment_time",
              "1",
              "-segment_format",
              "mpegts",
              "-reset_timestamps",
              "0",
              "-segment_list",
              (buffer / "list.csv").string(),
              "-segment_list_type",
              "csv",
              (buffer / "seg_%04d.ts").string()});
  const auto listed = session::read_segment_list(buffer);
  ASSERT_EQ(listed.segments.size(), 8u);
  const fs::path file = tmp / "joined.ts";
  const auto into_file = exports::join_segments(buffer, listed.segments, std::nullopt, 30, 15, file);
  ASSERT_TRUE(into_file) << into_file.error();
  const std::string want = *io::read_file(file.c_str());
  ASSERT_GT(want.size(), 8u * 8 * 4096);

  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  io::UniqueFd read_end(ends[0]), write_end(ends[1]);
  ASSERT_GT(::fcntl(write_end.get(), F_SETPIPE_SZ, 4096), 0);
  std::string got;
  std::thread reader([&] {
    char part[512];
    for (;;) {
      const long n = io::read_up_to(read_end.get(), part, sizeof part);
      if (n <= 0) return;
      got.append(part, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const auto into_pipe =
      exports::join_segments(buffer, listed.segments, std::nullopt, 30, 15, write_end.get(), "写入失败");
  write_end.reset();
  reader.join();
  ASSERT_TRUE(into_pipe) << into_pipe.error();
  EXPECT_EQ(into_pipe->bytes, into_file->bytes);
  ASSERT_EQ(got.size(), want.size());
  const auto differ = std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin();
  EXPECT_EQ(differ, static_cast<std::ptrdiff_t>(got.size())) << "the bytes differ from byte " << differ;
}

TEST_F(SnapshotSave, SegmentsThatVanishWhileCopiedAreSkippedAndAllGoneIsItsOwnText) {
  // The ring wraps over the oldest listed segment between the list and the copy: the rest is saved.
  exports::testing::set_before_copy([&] { fs::remove(buffer / "seg_0000.ts"); });
  auto r = exports::snapshot_export(ctx);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->find("注意"), std::string::npos) << *r;
  exports::testing::set_before_copy([&] {
    for (int i = 0; i < 3; ++i) write_file(buffer / fmt::format("seg_{:04}.ts", i), "");
  });
  const auto before = log_count("导出失败：导出失败：所有分片都在拷贝时失效");
  r = exports::snapshot_export(ctx);
  exports::testing::set_before_copy(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "导出失败：所有分片都在拷贝时失效（缓冲过短或正在回绕）");
  EXPECT_EQ(log_count("导出失败：导出失败：所有分片都在拷贝时失效"), before + 1);
  EXPECT_EQ(session::status(*ctx.shared).phase, ReplayPhase::ready);
}

// The decode (or presentation) times of one stream of a file, in seconds.
std::vector<double> packet_times(const fs::path& file, const std::string& stream,
                                 const std::string& field = "dts_time") {
  process::Spec spec{.program = real_ffmpeg().parent_path() / "ffprobe",
                     .args = {"-v", "error", "-select_streams", stream, "-show_entries", "packet=" + field, "-of",
                              "csv=p=0", file.string()},
                     .pipe_stdin = false};
  auto out = process::run(spec, std::chrono::seconds(60));
  std::vector<double> times;
  if (!out) return times;
  std::string_view rest = out->out;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string line(rest.substr(0, nl));
    if (!line.empty()) times.push_back(std::stod(line));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  return times;
}

// Saves the buffer as it stands, `ran` after its loop began: the saved file, and its pictures'
// presentation times in the order shown (none where the save failed).
std::pair<std::string, std::vector<double>> save_shown(exports::SnapshotContext& ctx, std::chrono::milliseconds ran) {
  ctx.loop_start = std::chrono::steady_clock::now() - ran;
  const auto r = exports::snapshot_export(ctx);
  if (!r) {
    ADD_FAILURE() << r.error();
    return {};
  }
  std::string file = r->substr(0, r->find("（注意："));
  auto shown = packet_times(file, "v", "pts_time");
  std::sort(shown.begin(), shown.end());
  return {file, shown};
}

// Steps between packets that are not one packet's length: where a join moved the stream.
std::vector<double> uneven_steps(const std::vector<double>& times, double step) {
  std::vector<double> odd;
  for (std::size_t i = 1; i < times.size(); ++i)
    if (std::fabs(times[i] - times[i - 1] - step) > 0.0015) odd.push_back(times[i] - times[i - 1]);
  return odd;
}

TEST_F(SnapshotSave, TheSegmentBeingWrittenIsSavedToItsLastWholeUnitAndTheJoinsRunOn) {
  // Eight seconds in segments; the last one is still being written: not listed yet, cut mid-packet.
  fs::remove_all(buffer);
  fs::create_directories(buffer);
  run_ffmpeg({"-hide_banner",
              "-loglevel",
              "error",
              "-f",
              "lavfi",
              "-i",
              "testsrc2=size=160x120:rate=30",
              "-f",
              "lavfi",
              "-i",
              "sine=frequency=440:sample_rate=48000",
              "-t",
              "8",
              "-map",
              "0",
              "-map",
              "1",
              "-map",
              "1",
              "-c:v",
              "libx264",
              "-g",
              "30",
              "-sc_threshold",
              "0",
              "-c:a",
              "aac",
              "-f",
              "segment",
              "-segment_time",
              "1",
              "-segment_format",
              "mpegts",
              "-reset_timestamps",
              "0",
              "-segment_list",
              (buffer / "list.csv").string(),
              "-segment_list_type",
              "csv",
              (buffer / "seg_%04d.ts").string()});
  std::string list = *io::read_file((buffer / "list.csv").c_str());
  list.erase(list.find("seg_0007.ts"));
  write_file(buffer / "list.csv", list);
  const auto open_size = fs::file_size(buffer / "seg_0007.ts");
  fs::resize_file(buffer / "seg_0007.ts", open_size * 7 / 10 + 77);
  // The buffer has run as long as its segments hold, however long making them took: a save of
  // fewer seconds than it ran reads as an encoder that fell behind.
  const auto running_for_what_it_holds = [&] {
    ctx.loop_start = std::chrono::steady_clock::now() - std::chrono::milliseconds(7700);
  };

  running_for_what_it_holds();
  const auto r = exports::snapshot_export(ctx);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->find("注意"), std::string::npos) << *r;
  const auto video = packet_times(*r, "v");
  ASSERT_GT(video.size(), 30u * 7);
  // Seven closed seconds and most of the open one.
  EXPECT_GT(video.back() - video.front(), 7.3);
  EXPECT_LT(video.back() - video.front(), 8.0);
  EXPECT_EQ(uneven_steps(video, 1.0 / 30), std::vector<double>{});
  const auto audio = packet_times(*r, "a:0");
  ASSERT_GT(audio.size(), 300u);
  EXPECT_EQ(uneven_steps(audio, 1024.0 / 48000), std::vector<double>{});
  // No picture ends cut short: the whole file decodes without a word.
  EXPECT_EQ(run_ffmpeg({"-hide_banner", "-v", "error", "-nostdin", "-i", *r, "-f", "null", "-"}), "");

  // With N closed segments listed, the oldest makes way for the open one's seconds.
  ctx.n = 7;
  running_for_what_it_holds();
  const auto kept = exports::snapshot_export(ctx);
  ASSERT_TRUE(kept) << kept.error();
  const auto seven = packet_times(*kept, "v");
  ASSERT_FALSE(seven.empty());
  EXPECT_GT(seven.back() - seven.front(), 6.3);
  EXPECT_LT(seven.back() - seven.front(), 7.0);

  // A stale file under the open segment's name (the ring's older round) is left out.
  fs::copy_file(buffer / "seg_0000.ts", buffer / "seg_0007.ts", fs::copy_options::overwrite_existing);
  ctx.n = 15;
  running_for_what_it_holds();
  const auto stale = exports::snapshot_export(ctx);
  ASSERT_TRUE(stale) << stale.error();
  EXPECT_EQ(stale->find("注意"), std::string::npos) << *stale;
  const auto closed = packet_times(*stale, "v");
  ASSERT_FALSE(closed.empty());
  EXPECT_NEAR(closed.back() - closed.front(), 7.0 - 1.0 / 30, 0.05);
  EXPECT_EQ(uneven_steps(closed, 1.0 / 30), std::vector<double>{});
}

TEST_F(SnapshotSave, EachStreamRunsOnAcrossAWriterThatTookOverAtAFasterPreset) {
  // A step down as the buffer makes it: the first writer (a preset with B-frames) ends where it
  // stood, its last segment a fifth of a second; the next (ultrafast, no B-frames) numbers on,
  // starts its time line at the list's end and lists only its own segments. The first writer's
  // sound ends a little after its pictures, or, where it was behind, with the sound of pictures it
  // never wrote.
  // The next writer's sound begins with the silence its pipes are primed with, which the muxer packs
  // into one packet: its frames that lie mostly before the join go, and the sound moves by less
  // than half a frame all the same.
  // A writer replaced just after a key picture leaves a last segment of that one picture, with all
  // the sound it held beyond.
  const struct {
    const char* sound;
    bool next_begins_quiet;
    const char* pictures = "2.2";
  } cases[] = {{"2.22", false}, {"2.8", false}, {"2.22", true}, {"3.3", false, "2.02"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("the first writer's sound: {} s beside {} s of pictures; the next begins {}", c.sound,
                             c.pictures, c.next_begins_quiet ? "quiet" : "with a tone"));
    each_stream_runs_on_across_a_step_down(c.sound, c.next_begins_quiet, c.pictures);
    if (HasFatalFailure()) return;
  }
}

void SnapshotSave::each_stream_runs_on_across_a_step_down(const char* first_sound, bool next_begins_quiet,
                                                          const char* first_pictures) {
  fs::remove_all(buffer);
  fs::create_directories(buffer);
  fs::remove_all(tmp / "out");
  ctx.shared->set_phase(ReplayPhase::ready);
  const auto writer = [&](const char* preset, const char* pictures, const char* sound, std::vector<std::string> more,
                          bool quiet_start = false) {
    const auto tone = [&](int hz) {
      return quiet_start ? fmt::format("aevalsrc=exprs=if(lt(t\\,0.3)\\,0\\,sin(2*PI*{}*t)):sample_rate=48000", hz)
                         : sine(hz);
    };
    auto a = pictures_and_two_tones(pictures, sound, sound, tone(440), tone(880), preset);
    a.insert(a.end(), {"-b:a", "192k"});
    a.insert(a.end(), more.begin(), more.end());
    a = into_buffer_segments(std::move(a), buffer);
    run_ffmpeg(a);
  };
  writer("superfast", first_pictures, first_sound, {});
  const auto listed = session::read_segment_list(buffer);
  ASSERT_EQ(listed.segments.size(), 3u);
  ctx.carried = CarriedSegments{listed.segments, 3, ctx.n + 3ull, listed.segments.back().end};
  writer("ultrafast", "3", "3",
         {"-output_ts_offset", fmt::format("{:.6f}", ctx.carried.first_start), "-segment_start_number", "3"},
         next_begins_quiet);
  ctx.loop_start = std::chrono::steady_clock::now() - std::chrono::milliseconds(6000);

  // Four seconds are four seconds (to within half a segment, as the save's own check allows),
  // though one of the four newest segments is a fifth of one.
  ctx.n = 4;
  const auto four = exports::snapshot_export(ctx);
  ASSERT_TRUE(four) << four.error();
  EXPECT_EQ(four->find("注意"), std::string::npos) << *four;
  auto four_shown = packet_times(*four, "v", "pts_time");
  ASSERT_FALSE(four_shown.empty());
  EXPECT_NEAR(
      *std::max_element(four_shown.begin(), four_shown.end()) - *std::min_element(four_shown.begin(), four_shown.end()),
      4.0, 0.55);

  ctx.n = 15;
  // The buffer has run as long as it holds: the first save's own time on a loaded machine would
  // otherwise count as seconds the buffer failed to keep, and the save would say so.
  ctx.loop_start = std::chrono::steady_clock::now() - std::chrono::milliseconds(5200);
  const auto r = exports::snapshot_export(ctx);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->find("注意"), std::string::npos) << *r;
  // Pictures by when they are shown; their decode times only run forward (the first writer's
  // B-frames decode ahead of their pictures, the next writer's pictures do not).
  auto shown = packet_times(*r, "v", "pts_time");
  std::sort(shown.begin(), shown.end());
  ASSERT_GT(shown.size(), 30u * 4);
  EXPECT_EQ(uneven_steps(shown, 1.0 / 30), std::vector<double>{});
  const auto decoded = packet_times(*r, "v");
  EXPECT_EQ(std::adjacent_find(decoded.begin(), decoded.end(), std::greater_equal<>()), decoded.end());
  // How the next writer's last sound stood to its last picture before the join.
  const auto latest = [](std::vector<double> times) {
    return times.empty() ? 0.0 : *std::max_element(times.begin(), times.end());
  };
  const fs::path last = buffer / "seg_0005.ts";
  const double own = latest(packet_times(last, "a:0", "pts_time")) - latest(packet_times(last, "v", "pts_time"));
  for (const char* track : {"a:0", "a:1"}) {
    const auto audio = packet_times(*r, track);
    ASSERT_GT(audio.size(), 200u) << track;
    EXPECT_EQ(uneven_steps(audio, 1024.0 / 48000), std::vector<double>{}) << track;
    // The sound stays with the picture: at the join it moved by at most half a sound frame.
    EXPECT_NEAR(audio.back() - shown.back(), own, 512.0 / 48000 + 0.001) << track;
  }
  EXPECT_EQ(run_ffmpeg({"-hide_banner", "-v", "error", "-nostdin", "-i", *r, "-f", "null", "-"}), "");
}

TEST_F(SnapshotSave, PictureAndSoundBeginAndEndTogetherAndEveryPictureShownWithSoundStays) {
  // The writer's segments whose sound begins before their first picture (the encoder's priming) and
  // stops before their pictures do, as the sound of what has been written so far lags behind.
  // Where one track lags the other (a microphone's blocks come later), the one that ends first
  // bounds the pictures, and the other's sound after them goes too. Where the last segment holds
  // no sound of a track yet (a quiet track's frames are packed and put down late), that track ends
  // where it ends in the segment before.
  // The muxer packs the frames of a quiet moment into one sound packet: where the save's first
  // picture or its last one falls inside such a packet, the packet is cut there too.
  struct Case {
    const char* preset;  // ultrafast has no B-frames, superfast has
    const char* sound;   // seconds of sound beside those of pictures
    const char* second;  // and of the second track's
    bool trimmed;
    const char* pictures = "3";
    const char* quiet = nullptr;  // when both tracks are silent
  } cases[] = {{"ultrafast", "2.8", "2.8", true},
               {"superfast", "2.8", "2.8", true},
               {"ultrafast", "2.3", "2.3", false},
               {"ultrafast", "2.8", "2.6", true},
               {"ultrafast", "2.0", "2.0", true, "2.3"},
               {"ultrafast", "2.2", "2.0", true, "2.3"},
               {"ultrafast", "2.8", "2.8", true, "3", "lt(t\\,0.5)"},
               {"superfast", "2.8", "2.8", true, "3", "lt(t\\,0.5)"},
               {"ultrafast", "2.8", "2.8", false, "2.3", "gt(t\\,2.1)"}};
  const double picture = 1.0 / 30, frame = 1024.0 / 48000;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} s of pictures, silent where {}", c.pictures, c.quiet ? c.quiet : "never"));
    fs::remove_all(buffer);
    fs::create_directories(buffer);
    const auto tone = [&](int hz) {
      return c.quiet ? fmt::format("aevalsrc=exprs=if({}\\,0\\,sin(2*PI*{}*t)):sample_rate=48000", c.quiet, hz)
                     : sine(hz);
    };
    run_ffmpeg(into_buffer_segments(
        pictures_and_two_tones(c.pictures, c.sound, c.second, tone(440), tone(880), c.preset), buffer));
    ctx.loop_start = std::chrono::steady_clock::now() - std::chrono::milliseconds(3000);
    const auto r = exports::snapshot_export(ctx);
    ASSERT_TRUE(r) << c.preset << " " << c.sound << ": " << r.error();
    const std::string file = r->substr(0, r->find("（注意："));  // 2.3 s of sound in 3 s is worth a warning
    auto shown = packet_times(file, "v", "pts_time");
    const auto audio = packet_times(file, "a:1", "pts_time");
    const auto first_track = packet_times(file, "a:0", "pts_time");
    ASSERT_FALSE(shown.empty());
    ASSERT_FALSE(audio.empty());
    ASSERT_FALSE(first_track.empty());
    std::sort(shown.begin(), shown.end());
    const double pictures_end = shown.back() + picture, sound_end = audio.back() + frame;
    // No track's sound lies mostly after the last picture.
    for (const auto* track : {&audio, &first_track})
      EXPECT_LE(track->back() + frame / 2, pictures_end + 0.001) << c.preset << " " << c.sound << " " << c.second;
    // The sound begins with the first picture: no sound frame lies mostly before it.
    EXPECT_GE(audio.front(), shown.front() - frame / 2 - 0.001) << c.preset << " " << c.sound;
    EXPECT_LE(audio.front(), shown.front() + frame + 0.001) << c.preset << " " << c.sound;
    if (c.trimmed) {
      // Nothing shown before the sound's end is lost...
      EXPECT_GE(pictures_end, sound_end - picture / 2 - 0.001) << c.preset;
      // ...and without B-frames no picture lies mostly after it.
      if (std::string_view(c.preset) == "ultrafast")
        EXPECT_LE(pictures_end, sound_end + picture / 2 + 0.001) << c.preset;
      else EXPECT_LT(pictures_end, shown.front() + std::stod(c.pictures) - 0.001) << c.preset;
    } else {
      EXPECT_NEAR(pictures_end - shown.front(), std::stod(c.pictures), 0.001) << c.sound;
      // The sound that ran on ends with the last picture, to half a sound frame.
      if (std::stod(c.sound) > std::stod(c.pictures)) {
        for (const auto* track : {&audio, &first_track})
          EXPECT_GE(track->back() + frame, pictures_end - frame / 2 - 0.001) << c.preset << " " << c.sound;
      }
    }
    EXPECT_EQ(uneven_steps(shown, picture), std::vector<double>{}) << c.preset << " " << c.sound;
    EXPECT_EQ(run_ffmpeg({"-hide_banner", "-v", "error", "-nostdin", "-i", file, "-f", "null", "-"}), "")
        << c.preset << " " << c.sound;
  }
}

TEST_F(SnapshotSave, WithBFramesThePicturesEndNearestTheSoundsEnd) {
  // With one B-frame between anchors, the pictures decoded last are an anchor shown after the
  // sound's end, then the B-frame before it, shown within the sound: sound of 87.7 pictures'
  // length. Keeping the B-frame kept the anchor too, a picture and a half past the sound; taking
  // both leaves half a picture.
  const double picture = 1.0 / 30, frame = 1024.0 / 48000;
  for (const char* sound : {"2.9183", "2.9"}) {
    SCOPED_TRACE(fmt::format("{} s of sound", sound));
    fs::remove_all(buffer);
    fs::create_directories(buffer);
    run_ffmpeg(into_buffer_segments(pictures_and_two_tones("3", sound, sound, sine(440), sine(880), "superfast",
                                                           {"-x264-params", "bframes=1:b-adapt=0"}),
                                    buffer));
    const auto [file, shown] = save_shown(ctx, std::chrono::milliseconds(3000));
    ASSERT_FALSE(shown.empty());
    const double pictures_end = shown.back() + picture;
    for (const char* track : {"a:0", "a:1"}) {
      const auto sound_times = packet_times(file, track, "pts_time");
      ASSERT_FALSE(sound_times.empty()) << track;
      EXPECT_NEAR(pictures_end, sound_times.back() + frame, picture / 2 + frame / 2 + 0.001) << track;
    }
    EXPECT_EQ(uneven_steps(shown, picture), std::vector<double>{});
    EXPECT_EQ(run_ffmpeg({"-hide_banner", "-v", "error", "-nostdin", "-i", file, "-f", "null", "-"}), "");
  }
}

TEST_F(SnapshotSave, AnOpenSegmentOfOneKeyPictureAfterTheSoundsEndAddsNoPictureAndKeepsItsSound) {
  // A save pressed just after a segment closed: the open segment holds the key picture that began
  // it, and the sound of the pictures before (the writer puts sound down behind its pictures). One
  // picture tells no picture's length, so it stayed, a picture past the sound's end; and where it
  // goes, the sound beside it must not go with it.
  const double picture = 1.0 / 30, frame = 1024.0 / 48000;
  for (const char* preset : {"ultrafast", "superfast"}) {
    SCOPED_TRACE(preset);
    fs::remove_all(buffer);
    fs::create_directories(buffer);
    run_ffmpeg(
        into_buffer_segments(pictures_and_two_tones("2.0334", "2.0", "2.0", sine(440), sine(880), preset), buffer));
    std::string list = *io::read_file((buffer / "list.csv").c_str());
    ASSERT_NE(list.find("seg_0002.ts"), std::string::npos);
    list.erase(list.find("seg_0002.ts"));
    write_file(buffer / "list.csv", list);
    ASSERT_EQ(packet_times((buffer / "seg_0002.ts").string(), "v").size(), 1u);
    const auto [file, shown] = save_shown(ctx, std::chrono::milliseconds(2000));
    ASSERT_FALSE(shown.empty());
    const double pictures_end = shown.back() + picture;
    for (const char* track : {"a:0", "a:1"}) {
      const auto sound = packet_times(file, track, "pts_time");
      ASSERT_FALSE(sound.empty()) << track;
      const double sound_end = sound.back() + frame;
      // No picture lies mostly after the sound's end...
      EXPECT_LE(pictures_end, sound_end + picture / 2 + 0.001) << track;
      // ...and the sound of the pictures kept is kept, to their end, within a sound frame.
      EXPECT_GE(sound_end, pictures_end - frame - 0.001) << track;
      EXPECT_LE(sound.back() + frame / 2, pictures_end + 0.001) << track;
    }
    EXPECT_EQ(uneven_steps(shown, picture), std::vector<double>{});
    EXPECT_EQ(run_ffmpeg({"-hide_banner", "-v", "error", "-nostdin", "-i", file, "-f", "null", "-"}), "");
  }
}

TEST_F(SnapshotSave, AnExportThatBeganWhileOffEndsOffAndANewerSessionKeepsItsPhase) {
  ctx.shared->set_phase(ReplayPhase::off);
  ASSERT_TRUE(exports::snapshot_export(ctx));
  EXPECT_EQ(session::status(*ctx.shared).phase, ReplayPhase::off);
  ctx.shared->set_phase(ReplayPhase::starting);
  ctx.shared->start_generation = 5;  // a newer session started meanwhile
  ASSERT_TRUE(exports::snapshot_export(ctx));
  EXPECT_EQ(session::status(*ctx.shared).phase, ReplayPhase::exporting);
}

// The checks run side by side for the tracks the save names; the file's own count of audio streams
// still decides which are measured: one beyond the names is measured too, a name without a stream
// gives no figure.
TEST(ExportChecks, TheFilesOwnAudioStreamsAreMeasured) {
  TempDir tmp;
  const fs::path joined = tmp / "joined.ts";
  // Two seconds of picture, a first track as long and a second one of a second.
  run_ffmpeg({"-hide_banner",
              "-loglevel",
              "error",
              "-f",
              "lavfi",
              "-i",
              "testsrc2=size=160x120:rate=30:duration=2",
              "-f",
              "lavfi",
              "-i",
              "sine=frequency=440:duration=2",
              "-f",
              "lavfi",
              "-i",
              "sine=frequency=880:duration=1",
              "-map",
              "0",
              "-map",
              "1",
              "-map",
              "2",
              "-c:v",
              "libx264",
              "-c:a",
              "aac",
              "-f",
              "mpegts",
              joined.string()});
  struct Case {
    std::vector<exports::ExportAudioTrack> tracks;
  };
  for (const auto& c : {Case{{{"游戏声音", 0}}}, Case{{{"游戏声音", 0}, {"麦克风", 1}}},
                        Case{{{"游戏声音", 0}, {"麦克风", 1}, {"第三", 2}}}}) {
    const fs::path out = tmp / fmt::format("out-{}.mp4", c.tracks.size());
    const auto r = exports::export_replay(real_ffmpeg(), joined, out, c.tracks, false, 2.0, 30.0);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->audio_streams, 2u);
    ASSERT_TRUE(r->warning) << c.tracks.size();
    EXPECT_NE(r->warning->find("音画时长分叉（音轨 2）"), std::string::npos) << *r->warning;
    EXPECT_EQ(r->warning->find("音轨 1）"), std::string::npos) << *r->warning;
    EXPECT_EQ(r->warning->find("音轨 3"), std::string::npos) << *r->warning;
  }
}

// The save reads its file's movie header instead of starting ffprobe: it must read what ffprobe
// reads, in files as the save writes them.
TEST(ExportReadings, TheMovieHeaderSaysWhatFfprobeSays) {
  TempDir tmp;
  auto segment = [&](const fs::path& ts, const char* rate, const char* preset, const char* seconds,
                     std::vector<const char*> sounds, std::vector<std::string> more) {
    std::vector<std::string> a{"-hide_banner",
                               "-loglevel",
                               "error",
                               "-f",
                               "lavfi",
                               "-i",
                               fmt::format("testsrc2=size=160x120:rate={}:duration={}", rate, seconds)};
    for (const char* d : sounds)
      a.insert(a.end(), {"-f", "lavfi", "-i", fmt::format("sine=sample_rate=48000:duration={}", d)});
    for (std::size_t i = 0; i <= sounds.size(); ++i) a.insert(a.end(), {"-map", std::to_string(i)});
    a.insert(a.end(), {"-c:v", "libx264", "-preset", preset, "-c:a", "aac"});
    a.insert(a.end(), more.begin(), more.end());
    a.insert(a.end(), {"-f", "mpegts", "-y", ts.string()});
    run_ffmpeg(a);
  };
  auto joined = [&](const char* name, const std::vector<fs::path>& parts) {
    const fs::path out = tmp / name;
    std::ofstream o(out, std::ios::binary);
    for (const auto& p : parts) o << std::ifstream(p, std::ios::binary).rdbuf();
    return out;
  };
  segment(tmp / "b.ts", "60", "superfast", "2", {"2", "1"}, {});
  segment(tmp / "s60.ts", "60", "ultrafast", "1.5", {"1.5"}, {});
  segment(tmp / "s30.ts", "30", "ultrafast", "1.5", {"1.5"}, {"-output_ts_offset", "1.5"});
  segment(tmp / "ntsc.ts", "30000/1001", "ultrafast", "1", {"1"}, {});
  segment(tmp / "mute.ts", "25", "ultrafast", "1", {}, {});
  // Across a step down ffprobe's "real" rate is one at which every picture's time is whole (240
  // for 60 and 30); the header's reading names the rate most pictures were shown at. The save's
  // checks come out the same with either.
  struct Case {
    const char* what;
    fs::path ts;
    std::size_t tracks;
    exports::FrameRates rates;
    std::optional<double> tbr;  // where it differs from ffprobe's
  } cases[] = {
      {"B-frames and two tracks of their own lengths", tmp / "b.ts", 2, 60.0, {}},
      {"a step down from 60 to 30 fps", joined("step.ts", {tmp / "s60.ts", tmp / "s30.ts"}), 1, {30.0, 60.0}, 60.0},
      {"an NTSC rate", tmp / "ntsc.ts", 1, 30.0, {}},
      {"pictures without sound", tmp / "mute.ts", 0, 25.0, {}},
  };
  auto near = [](std::optional<double> a, std::optional<double> b, double within) {
    return a.has_value() == b.has_value() && (!a || std::fabs(*a - *b) <= within);
  };
  for (const auto& c : cases) {
    const fs::path mp4 = tmp / (c.ts.stem().string() + ".mp4");
    std::vector<exports::ExportAudioTrack> tracks;
    for (std::size_t i = 0; i < c.tracks; ++i) tracks.push_back({fmt::format("音轨{}", i), i});
    const auto args = exports::export_args(mp4, tracks, false);
    std::vector<std::string> from_file(args);
    *std::find(from_file.begin(), from_file.end(), "pipe:0") = c.ts.string();
    run_ffmpeg(from_file);
    process::Spec spec{.program = real_ffmpeg().parent_path() / "ffprobe",
                       .args = {"-v", "error", "-show_entries",
                                "stream=codec_type,avg_frame_rate,r_frame_rate,duration:format=duration", "-of",
                                "compact", mp4.string()},
                       .pipe_stdin = false};
    const auto out = process::run(spec, std::chrono::seconds(60));
    ASSERT_TRUE(out && out->exit_code == 0) << c.what;
    const auto want = exports::parse_ffprobe(out->out, false);
    const auto got = exports::describe_movie(mp4);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->probe.video_streams, want.probe.video_streams) << c.what;
    EXPECT_EQ(got->probe.audio_streams, want.probe.audio_streams) << c.what;
    EXPECT_PRED3(near, got->probe.duration, want.probe.duration, 0.001) << c.what;
    EXPECT_PRED3(near, got->video_seconds, want.video_seconds, 0.001) << c.what;
    EXPECT_PRED3(near, got->probe.fps, want.probe.fps, 0.01) << c.what;
    EXPECT_PRED3(near, got->probe.tbr, c.tbr ? c.tbr : want.probe.tbr, 0.01) << c.what;
    ASSERT_EQ(got->audio_seconds.size(), want.audio_seconds.size()) << c.what;
    for (std::size_t i = 0; i < want.audio_seconds.size(); ++i)
      EXPECT_PRED3(near, got->audio_seconds[i], want.audio_seconds[i], 0.001) << c.what << " track " << i;
    const auto seconds = want.probe.duration.value_or(0);
    const auto mine = exports::check_export(got->probe, seconds, c.rates, got->video_seconds, got->audio_seconds);
    const auto theirs = exports::check_export(want.probe, seconds, c.rates, want.video_seconds, want.audio_seconds);
    EXPECT_EQ(mine.warning, theirs.warning) << c.what;
    EXPECT_PRED3(near, mine.frame_rate, theirs.frame_rate, 0.01) << c.what;
  }
  // What is no MP4 file (or none at all) is left to ffprobe.
  EXPECT_FALSE(exports::describe_movie(tmp / "b.ts"));
  EXPECT_FALSE(exports::describe_movie(tmp / "missing.mp4"));
}

// ---- Start rules and folders --------------------------------------------------------------------

TEST(ReplayStart, FreeSpaceRule) {
  EXPECT_EQ(
      commands::free_space_refusal(60, 20, 100'000'000),
      "系统盘（临时目录）剩余空间不足：缓存 60 秒约需 0.5 GB（含导出快照），当前剩 0.1 GB。请缩短回放时长、降低码率，或先清理磁盘。");
  EXPECT_EQ(
      commands::free_space_refusal(1800, 100, 44'000'000'000),
      "系统盘（临时目录）剩余空间不足：缓存 1800 秒约需 45.0 GB（含导出快照），当前剩 44.0 GB。请缩短回放时长、降低码率，或先清理磁盘。");
  EXPECT_FALSE(commands::free_space_refusal(60, 20, 536'870'912));
  EXPECT_FALSE(commands::free_space_refusal(60, 20, std::nullopt));
}

TEST(ReplayStart, QueueAndRingBounds) {
  using session::frame_queue_limit;
  EXPECT_EQ(frame_queue_limit(0, 1280, 720), 2u);
  EXPECT_EQ(frame_queue_limit(30, 1280, 720), 60u);
  EXPECT_EQ(frame_queue_limit(42, 1280, 720), 84u);
  EXPECT_EQ(frame_queue_limit(240, 1920, 1080), 86u);
  EXPECT_EQ(frame_queue_limit(60, 3840, 2160), 21u);  // 256 MiB of 4K pictures
  EXPECT_EQ(frame_queue_limit(60, 65535, 65535), 2u);
  EXPECT_EQ(session::ring_seconds(10), 15u);
  EXPECT_EQ(session::ring_seconds(3600), 1800u);
}

// A track that gets to its blocks late after the release must not let the held moment's blocks
// through: each block is judged by the instant it was due.
TEST(ReplaySoundHold, BlocksPassByTheInstantTheyWereDue) {
  using namespace std::chrono_literals;
  const session::Clock::time_point t0{std::chrono::seconds(1000)};
  session::SoundHold hold;
  struct Case {
    const char* what;
    std::optional<session::Clock::time_point> released;  // none: held
    session::Clock::duration due;                        // from t0
    bool passes;
  };
  const Case cases[] = {
      {"held from the start, long due", std::nullopt, -10s, false},
      {"held from the start, due later", std::nullopt, 10s, false},
      {"due before the release, asked for after it", t0, -20ms, false},
      {"due a second before the release", t0, -1s, false},
      {"due at the release", t0, 0ms, true},
      {"due after the release", t0, 20ms, true},
      {"released later than the block was due", t0 + 500ms, 480ms, false},
  };
  for (const auto& c : cases) {
    if (c.released) hold.release_at(*c.released);
    else hold.hold();
    EXPECT_EQ(hold.lets_through(t0 + c.due), c.passes) << c.what;
  }
  hold.release_at(t0);
  hold.hold();
  EXPECT_FALSE(hold.lets_through(t0 + 1s)) << "held again after a release";
}

// The sound opens with as much silence as the pictures written before the origin last. A writer
// paced on its own clock until the origin reaches it goes on writing meanwhile: pictures begun after
// the count and before the origin arrives must not be owed again from the origin on, or the sound
// runs behind the picture by them for good. The sender is held between the count and the origin
// until the writer has begun that many more, as a busy machine can hold it.
TEST(ReplayOrigin, PicturesBegunWhileTheOriginIsOnItsWayAreNotWrittenAgain) {
  using namespace std::chrono_literals;
  constexpr std::uint32_t kFps = 30;
  for (const std::uint64_t held_for : {0u, 1u, 6u}) {
    SCOPED_TRACE(fmt::format("{} pictures begun while the origin is on its way", held_for));
    auto queue = std::make_shared<session::ReplayFrameQueue>(8, 0);
    ASSERT_TRUE(queue->push({std::make_shared<const std::vector<std::uint8_t>>(64, 0x11), session::Clock::now()}));
    session::Writing w;
    w.input = io::UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    ASSERT_GE(w.input.get(), 0);
    w.setup.pace.fps = kFps;
    auto pipe = audio_pipe::create(fmt::format("origin-test-{}-{}", ::getpid(), held_for));
    ASSERT_TRUE(pipe) << pipe.error();
    io::UniqueFd reader(::open(pipe->path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_GE(reader.get(), 0);
    for (int i = 0; i < 1000 && !audio_pipe::try_connect(*pipe); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(pipe->connected());
    const std::vector<session::ConnectedPipe> pipes{
        {*pipe, "游戏声音", audio_pipe::Track::Game, std::make_shared<session::PipeSlot>(*pipe)}};
    ASSERT_TRUE(session::feed(w, queue));
    const auto counters = w.counters;
    // Bounded waits on the writer's own counters.
    const auto wait_for = [](const std::function<bool()>& done) {
      for (int i = 0; i < 20'000 && !done(); ++i) std::this_thread::sleep_for(1ms);
      return done();
    };
    // More than the 60 ms the pipe was primed with, so that the sound is padded with blocks.
    ASSERT_TRUE(wait_for([&] { return counters->begun.load() >= 4; }));
    std::uint64_t counted = 0;
    session::testing::before_origin_sent([&] {
      counted = counters->begun.load();
      EXPECT_TRUE(wait_for([&] { return counters->begun.load() >= counted + held_for; }));
    });
    std::atomic<std::int64_t> phase{0};
    session::SoundHold hold;
    session::send_origin(w, *queue, phase, pipes, hold, kFps);
    session::testing::before_origin_sent(nullptr);
    ASSERT_TRUE(wait_for([&] { return counters->origin_ns.load() == phase.load(); })) << "the origin never arrived";
    // A few pictures on from the origin, then the writer ends, so that its counts stand still.
    const std::uint64_t taken_at = counters->begun.load();
    EXPECT_TRUE(wait_for([&] { return counters->begun.load() >= taken_at + 3; }));
    w.stop->store(true);
    ASSERT_TRUE(w.done.wait_for(10s));
    std::vector<std::uint8_t> sound(64 * audio_pipe::kBlockBytes);
    const ssize_t got = ::read(reader.get(), sound.data(), sound.size());
    ASSERT_GE(got, 0);
    audio_pipe::close(*pipe);
    // What the picture's time line held at the origin: the pictures begun and not owed from it on.
    const double picture = static_cast<double>(counters->begun.load() - counters->written.load()) / kFps;
    const double silence = 0.06 + static_cast<double>(got / audio_pipe::kBlockBytes) * 0.02;
    EXPECT_NEAR(picture, silence, 0.011 + 1.0 / kFps)
        << "counted " << counted << ", begun at the origin " << taken_at << ", " << got << " bytes of silence";
  }
}

// A writer behind whose capture missed the ticks of that time finds only the newest picture in the
// queue. That picture belongs to the slot of its own tick: written into the oldest slot owed, with
// the copies after it, it shows ahead of its sound by the writer's lag. The writer is held (its
// stall) while the picture comes, stamped some slots on from where the writer stands.
TEST(ReplayWriter, APictureTakenWhileBehindGoesToItsOwnSlot) {
  using namespace std::chrono_literals;
  constexpr std::uint32_t kFps = 30;
  constexpr std::size_t kSize = 64;
  constexpr std::int64_t kAhead = 8;
  TempDir dir;
  const auto out = dir / "pictures.raw";
  auto queue = std::make_shared<session::ReplayFrameQueue>(8, 0);
  ASSERT_TRUE(queue->push({std::make_shared<const std::vector<std::uint8_t>>(kSize, 0x11), session::Clock::now()}));
  session::Writing w;
  w.input = io::UniqueFd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_GE(w.input.get(), 0);
  w.setup.pace.fps = kFps;
  ASSERT_TRUE(session::feed(w, queue));
  const auto counters = w.counters;
  const auto wait_for = [](const std::function<bool()>& done) {
    for (int i = 0; i < 20'000 && !done(); ++i) std::this_thread::sleep_for(1ms);
    return done();
  };
  ASSERT_TRUE(wait_for([&] { return counters->begun.load() >= 1; }));
  std::atomic<std::int64_t> phase{0};
  session::SoundHold hold;
  session::send_origin(w, *queue, phase, {}, hold, kFps);
  ASSERT_TRUE(wait_for([&] { return counters->origin_ns.load() == phase.load(); })) << "the origin never arrived";
  // The writer stops taking pictures; where it stands then is frozen until its stall ends.
  counters->stall_ms.store(2000);
  ASSERT_TRUE(wait_for([&] { return counters->stall_ms.load() == 0; })) << "the writer never stalled";
  const std::int64_t slot = static_cast<std::int64_t>(counters->written.load()) + kAhead;
  const session::Clock::time_point origin{session::Clock::duration(phase.load())};
  const auto taken = origin + std::chrono::nanoseconds((slot * 1'000'000'000 + 500'000'000) / kFps);
  ASSERT_TRUE(queue->push({std::make_shared<const std::vector<std::uint8_t>>(kSize, 0x22), taken}));
  ASSERT_TRUE(wait_for([&] { return static_cast<std::int64_t>(counters->written.load()) > slot + 2; }));
  w.stop->store(true);
  ASSERT_TRUE(w.done.wait_for(10s));
  const std::string bytes = read_file(out);
  ASSERT_EQ(bytes.size() % kSize, 0u);
  // The pictures before the origin's first slot: those begun and not owed from it on.
  const std::int64_t before = static_cast<std::int64_t>(counters->begun.load() - counters->written.load());
  const auto first_new = bytes.find('\x22');
  ASSERT_NE(first_new, std::string::npos);
  EXPECT_EQ(static_cast<std::int64_t>(first_new / kSize) - before, slot)
      << counters->repeated.load() << " copies, " << counters->written.load() << " written from the origin";
}

TEST(ReplayStart, SessionStartRefusesWhatIsNotACaptureTarget) {
  auto shared = std::make_shared<ReplayShared>();
  ReplaySettings s;
  media::encode::EncoderCandidate enc{&media::encode::software_row(media::encode::VideoCodec::H264),
                                      media::encode::VideoCodec::H264};
  auto r = session::start(s, real_ffmpeg(), enc, shared, "");
  EXPECT_EQ(r.error(), "未选择回放源（窗口或显示器）");
  s.source = media::ProcessSource{"r5varo.exe", "x"};
  r = session::start(s, real_ffmpeg(), enc, shared, "");
  EXPECT_EQ(r.error(), "进程源「r5varo.exe」未被解析为采集目标（内部错误）");
  EXPECT_EQ(session::status(*shared).phase, ReplayPhase::off);
}

TEST(ReplayFolders, TheRootIsPrivateAndALinkIsRefused) {
  TempDir tmp;
  ScopedEnv cache("XDG_CACHE_HOME", tmp.path.string());
  const auto root = session::buffer_root();
  ASSERT_TRUE(root) << root.error();
  struct stat st {};
  ASSERT_EQ(::stat(root->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::remove(*root);
  fs::create_directory(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", *root);
  const auto refused = session::buffer_root();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("创建回放缓冲目录失败：" + root->string() + "：")) << refused.error();
}

TEST(ReplayFolders, StaleFoldersOfOtherRunsGoOthersStay) {
  TempDir tmp;
  ScopedEnv cache("XDG_CACHE_HOME", tmp.path.string());
  const fs::path root = VARO_MUST(session::buffer_root());
  const std::string own = std::to_string(::getpid());
  for (const std::string& name :
       std::vector<std::string>{"123-4", "123-", "-4", "-", "123-4-old", "abc-1", "1234", own + "-1", own + "-x"})
    fs::create_directory(root / name);
  write_file(root / "99-1f", "");
  fs::create_directory(tmp / "t");
  fs::create_directory_symlink(tmp / "t", root / "77-7");
  session::clean_stale_buffer_dirs();
  for (const char* gone : {"123-4", "123-", "-4", "-"}) EXPECT_FALSE(fs::exists(root / gone)) << gone;
  for (const std::string& kept :
       std::vector<std::string>{"123-4-old", "abc-1", "1234", own + "-1", own + "-x", "99-1f", "77-7"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(root / kept))) << kept;
  EXPECT_TRUE(fs::exists(tmp / "t"));
}

TEST(ReplayFolders, APercentInTheBufferFolderStaysAPercent) {
  session::SegmentWriterInput in;
  in.encoder = {&media::encode::software_row(media::encode::VideoCodec::H264), media::encode::VideoCodec::H264};
  in.buffer_dir = "/c/100%/1-1";
  const auto args = session::segment_writer_args(in);
  EXPECT_EQ(args.back(), "file:/c/100%%/1-1/seg_%04d.ts");
}

}  // namespace
}  // namespace varo::replay

namespace varo::replay {
namespace {

TEST(ReplayStart, OneStartAtATimeAndARunningBufferIsLeftAlone) {
  runtime::start();
  auto state = std::make_shared<ReplayState>();
  // Another start is under way: this one answers with the status instead of a second session.
  state->starting = true;
  state->shared->set_phase(ReplayPhase::starting);
  auto r = runtime::block_on(commands::start(state, std::nullopt));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->phase, ReplayPhase::starting);
  EXPECT_TRUE(state->starting.load());
  // A running buffer with a handle: its status, and the handle stays.
  state->starting = false;
  auto [tx, rx] = async::make_channel<ReplayCommand>();
  ASSERT_TRUE(state->session.set(ReplaySessionHandle{tx, 7}));
  state->shared->set_phase(ReplayPhase::ready);
  r = runtime::block_on(commands::start(state, std::nullopt));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->phase, ReplayPhase::ready);
  EXPECT_EQ(state->session.get().value()->seq, 7u);
  EXPECT_FALSE(state->starting.load());
  // A stale handle (the session ended in error) is dropped; without a source the start stops there.
  state->shared->set_phase(ReplayPhase::error);
  TempDir cfg;
  ScopedEnv appdata("APPDATA", cfg.path.string());
  r = runtime::block_on(commands::start(state, std::nullopt));
  EXPECT_EQ(r.error(), "还没有选择回放源（窗口或显示器）");
  EXPECT_FALSE(state->session.get().value());
  runtime::stop();
}

}  // namespace
}  // namespace varo::replay
