// The replay buffer's segment writer: its argument list, and the list run by Debian's ffmpeg.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <thread>

#include "core/process.hpp"
#include "core/testing/temp_dir.hpp"
#include "media/encode/pipes.hpp"
#include "platform/audio_pipe.hpp"
#include "replay/audio_warnings.hpp"
#include "replay/segment_writer.hpp"
#include "replay/segments.hpp"

namespace varo::replay::session {
namespace {

namespace fs = std::filesystem;
using media::encode::EncoderCandidate;
using media::encode::hardware_rows;
using media::encode::software_row;
using media::encode::VideoCodec;

std::string joined(const std::vector<std::string>& a) {
  std::string s;
  for (const auto& x : a) s += (s.empty() ? "" : " ") + x;
  return s;
}

SegmentWriterInput input(EncoderCandidate enc, std::vector<std::string> pipes, bool cbr = false) {
  SegmentWriterInput in;
  in.width = 1920;
  in.height = 1080;
  in.fps = 60;
  in.bitrate_mbps = 20;
  in.cbr = cbr;
  in.encoder = enc;
  in.audio_inputs = std::move(pipes);
  in.buffer_dir = "/tmp/varo-replay/1-1";
  in.ring_wrap = in.ring_list = 63;
  return in;
}

const std::string kPcm = "-f s16le -ar 48000 -ac 2 -probesize 32 -analyzeduration 0 -thread_queue_size 1024 -i ";
const std::string kTail =
    "-f segment -segment_time 1 -segment_wrap 63 -segment_format mpegts -segment_format_options flush_packets=1:pes_payload_size=0 "
    "-reset_timestamps 0 -segment_list "
    "/tmp/varo-replay/1-1/list.csv -segment_list_type csv -segment_list_size 63 -y file:/tmp/varo-replay/1-1/seg_%04d.ts";

TEST(SegmentWriterArgs, Golden) {
  const auto& h264 = hardware_rows(VideoCodec::H264);
  EXPECT_EQ(joined(segment_writer_args(input({&h264[0], VideoCodec::H264}, {"/p/game", "/p/mic"}))),
            "-hide_banner -loglevel warning -nostdin -f rawvideo -pix_fmt nv12 -s 1920x1080 -r 60 -i pipe:0 " + kPcm +
                "/p/game " + kPcm +
                "/p/mic -c:v h264_nvenc -preset p4 -tune ull -g 60 -keyint_min 60 -no-scenecut 1 -rc vbr -cq 20 -b:v 0 "
                "-maxrate 20000000 -bufsize 40000000 -map 0 -map 1 -map 2 -c:a aac -b:a 192k " +
                kTail);
  EXPECT_EQ(
      joined(segment_writer_args(input({&software_row(VideoCodec::H264), VideoCodec::H264}, {"/p/game"}, true))),
      "-hide_banner -loglevel warning -nostdin -f rawvideo -pix_fmt nv12 -s 1920x1080 -r 60 -i pipe:0 " + kPcm +
          "/p/game -c:v libx264 -preset superfast -sc_threshold 0 -g 60 -keyint_min 60 -no-scenecut 1 "
          "-b:v 20000000 -minrate 20000000 -maxrate 20000000 -bufsize 40000000 -map 0 -map 1 -c:a aac -b:a 192k " +
          kTail);
}

TEST(SegmentWriterArgs, FamiliesAndBounds) {
  const auto& hevc = hardware_rows(VideoCodec::Hevc);
  const std::string qsv = joined(segment_writer_args(input({&hevc[1], VideoCodec::Hevc}, {"/p/game"})));
  EXPECT_NE(qsv.find("-c:v hevc_qsv -preset medium -g 60"), std::string::npos) << qsv;
  const auto& h264 = hardware_rows(VideoCodec::H264);
  EXPECT_NE(
      joined(segment_writer_args(input({&h264[1], VideoCodec::H264}, {}))).find("-preset medium -look_ahead 1 -g"),
      std::string::npos);
  const std::string amf = joined(segment_writer_args(input({&h264[2], VideoCodec::H264}, {}, true)));
  EXPECT_NE(amf.find("-rc cbr -b:v 20000000 -minrate 20000000 -maxrate 20000000 -bufsize"), std::string::npos) << amf;
  const std::string vaapi = joined(segment_writer_args(input({&h264[3], VideoCodec::H264}, {}, true)));
  EXPECT_NE(
      vaapi.find("-c:v h264_vaapi -vaapi_device /dev/dri/renderD128 -vf format=nv12,hwupload -g 60 -keyint_min 60 "
                 "-no-scenecut 1 -b:v 20000000 -minrate 20000000 -maxrate 20000000 -bufsize 40000000 -map 0 -f "
                 "segment"),
      std::string::npos)
      << "no audio inputs: no further -map, no audio codec\n"
      << vaapi;
  auto big = input({&h264[0], VideoCodec::H264}, {});
  big.bitrate_mbps = 100;
  big.ring_wrap = big.ring_list = 1803;
  const std::string b = joined(segment_writer_args(big));
  EXPECT_NE(b.find("-maxrate 100000000 -bufsize 200000000"), std::string::npos) << b;
  EXPECT_NE(b.find("-segment_wrap 1803"), std::string::npos);
  EXPECT_NE(b.find("-segment_list_size 1803"), std::string::npos);
}

// A buffer folder with a private runtime folder for the audio pipe, and the software row.
struct WriterRig {
  testing::TempDir dir;
  testing::ScopedEnv runtime{"XDG_RUNTIME_DIR", (dir.path() / "run").c_str()};
  SegmentWriterInput in;
  WriterRig() {
    fs::create_directories(dir.path() / "run");
    ::chmod((dir.path() / "run").c_str(), 0700);
    in.width = 64;
    in.height = 48;
    in.fps = 10;
    in.bitrate_mbps = 5;
    in.encoder = {&software_row(VideoCodec::H264), VideoCodec::H264};
    in.buffer_dir = dir.path() / "buffer";
    fs::create_directories(in.buffer_dir);
  }
  // One writer on `seconds` of pictures and sound; its sound input ends by `end_sound` (the pipe
  // closed, or handed over to the next writer).
  void run(const audio_pipe::AudioPipe& pipe, int seconds, const std::function<void()>& end_sound) {
    run_frames(pipe, seconds * 10, end_sound);
  }
  // The same on `frames` pictures and their sound.
  void run_frames(const audio_pipe::AudioPipe& pipe, int frames, const std::function<void()>& end_sound) {
    process::Spec spec{.program = "ffmpeg", .args = segment_writer_args(in)};
    spec.pipe_stdout = false;
    auto ff = process::spawn(spec);
    ASSERT_TRUE(ff) << ff.error();
    // ffmpeg takes a look at the picture input before it opens the audio pipe: frames go first.
    std::thread video([&] {
      std::vector<std::uint8_t> frame(64 * 48 * 3 / 2, 128);
      for (int i = 0; i < frames; ++i) {
        frame[0] = static_cast<std::uint8_t>(i * 5);
        if (!media::encode::write_all_to_pipe(ff->stdin_fd(), frame)) break;
      }
      ff->close_stdin();
    });
    bool connected = false;
    for (int i = 0; i < 40 && !connected; ++i) connected = audio_pipe::try_connect(pipe);
    EXPECT_TRUE(connected);
    const std::vector<std::uint8_t> block(audio_pipe::kBlockBytes, 0);
    for (int i = 0, tries = 0; connected && i < frames * 5 && tries < 1000; ++tries)
      if (audio_pipe::write(pipe, block).ok()) ++i;
    end_sound();
    video.join();
    auto code = ff->wait_for(std::chrono::seconds(20));
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
  }
};

// The list with the software row and one audio pipe, run by ffmpeg on a few seconds of input.
TEST(SegmentWriter, DebianFfmpegWritesTheRing) {
  WriterRig rig;
  auto pipe = audio_pipe::create(audio_pipe::pipe_name(100001, audio_pipe::Track::Game));
  ASSERT_TRUE(pipe) << pipe.error();
  rig.in.audio_inputs = {pipe->path().string()};
  rig.in.ring_wrap = rig.in.ring_list = 3;
  rig.run(*pipe, 5, [&] { audio_pipe::close(*pipe); });

  std::ifstream list(rig.in.buffer_dir / "list.csv");
  std::vector<std::string> lines;
  for (std::string l; std::getline(list, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u) << "the newest ring-size segments";
  EXPECT_TRUE(lines.back().starts_with("seg_000")) << lines.back();
  std::size_t segments = 0;
  for (const auto& e : fs::directory_iterator(rig.in.buffer_dir)) segments += e.path().extension() == ".ts";
  EXPECT_EQ(segments, 3u) << "the ring wraps at its size";
}

TEST(SegmentWriterArgs, ATakeOver) {
  auto in = input({&software_row(VideoCodec::H264), VideoCodec::H264}, {"/p/game"});
  in.preset = "ultrafast";
  in.start_number = 7;
  in.ts_offset = 12.5;
  const std::string a = joined(segment_writer_args(in));
  EXPECT_NE(a.find("-c:v libx264 -preset ultrafast -sc_threshold 0 -g 60"), std::string::npos) << a;
  EXPECT_NE(a.find("-c:a aac -b:a 192k -output_ts_offset 12.500000 -f segment"), std::string::npos) << a;
  EXPECT_NE(a.find("-segment_list_size 63 -segment_start_number 7 -y "), std::string::npos) << a;
}

// A step down: the next writer is started before the first has ended, told where the first will
// end in the ring and on the time line, from the pictures the first is given and the segments it
// listed so far. The first writer's encoder delays its pictures (B-frames), which moves its time
// line, and it ends in the middle of a second. The next one, with its own sound pipe and list,
// numbers on in the ring and starts its time line where the first ended; the lists both leave read
// as one ring, oldest first, whose times run on.
TEST(SegmentWriter, TheNextWriterTakesUpTheRingWhereTheFirstWillEnd) {
  WriterRig rig;
  auto pipe = audio_pipe::create(audio_pipe::pipe_name(100002, audio_pipe::Track::Game));
  ASSERT_TRUE(pipe) << pipe.error();
  rig.in.audio_inputs = {pipe->path().string()};
  rig.in.ring_wrap = rig.in.ring_list = 8;
  constexpr int kFrames = 47;
  rig.run_frames(*pipe, kFrames, [&] { audio_pipe::close(*pipe); });
  const ReplaySegmentList first = read_segment_list(rig.in.buffer_dir);
  ASSERT_EQ(first.segments.size(), 5u) << "47 pictures at 10 a second";
  const auto last = segment_number(first.segments.back().name);
  ASSERT_TRUE(last);

  // What the list said while the first writer still wrote: its whole segments.
  ReplaySegmentList listed_before = first;
  listed_before.segments.pop_back();
  const auto start = time_line_start(listed_before, 0);
  ASSERT_TRUE(start);
  const RingPosition at = position_after({0, *start}, 10, kFrames, 8);
  EXPECT_EQ(at.number, (*last + 1) % 8);
  EXPECT_NEAR(at.seconds, first.segments.back().end, 0.001) << "where its last picture ends";

  CarriedSegments carried{first.segments, at.number, 8, at.seconds, "list-1.csv"};
  auto next_pipe = audio_pipe::create(audio_pipe::pipe_name(100002, audio_pipe::Track::Game) + "-1");
  ASSERT_TRUE(next_pipe) << next_pipe.error();
  rig.in.audio_inputs = {next_pipe->path().string()};
  rig.in.start_number = at.number;
  rig.in.ts_offset = at.seconds;
  rig.in.list_name = "list-1.csv";
  rig.in.preset = "ultrafast";
  rig.run(*next_pipe, 5, [&] { audio_pipe::close(*next_pipe); });

  EXPECT_EQ(read_segment_list(rig.in.buffer_dir).segments, first.segments) << "the first writer's list stays its own";
  const ReplaySegmentList own =
      read_segment_list(rig.in.buffer_dir, CarriedSegments{{}, 0, 8, rig.in.ts_offset, "list-1.csv"});
  ASSERT_FALSE(own.segments.empty());
  EXPECT_EQ(own.segments.front().name, segment_name(carried.first_number));
  EXPECT_NEAR(own.segments.front().start, rig.in.ts_offset, 0.001) << "the time line runs on";
  const ReplaySegmentList both = read_segment_list(rig.in.buffer_dir, carried);
  ASSERT_GT(both.segments.size(), own.segments.size()) << "the first writer's newest are still there";
  ASSERT_LE(both.segments.size(), 8u) << "at most a ring's worth";
  for (std::size_t i = 1; i < both.segments.size(); ++i) {
    EXPECT_NEAR(both.segments[i].start, both.segments[i - 1].end, 0.001) << both.segments[i].name;
    EXPECT_EQ(segment_number(both.segments[i].name), (*segment_number(both.segments[i - 1].name) + 1) % 8)
        << both.segments[i].name;
  }
  EXPECT_EQ(both.segments.back(), own.segments.back());
  std::uint64_t bytes = 0;
  for (const auto& seg : both.segments) bytes += fs::file_size(rig.in.buffer_dir / seg.name);
  EXPECT_EQ(both.total_bytes, bytes);
}

TEST(SegmentWriter, WhereTheNextWriterBegins) {
  struct Case {
    const char* what;
    RingPosition start;
    std::uint32_t fps;
    std::uint64_t frames, wrap;
    RingPosition want;
  };
  const Case cases[] = {
      {"whole seconds", {0, 0}, 30, 90, 18, {3, 3.0}},
      {"a second begun", {0, 0}, 30, 91, 18, {4, 91.0 / 30}},
      {"around the ring", {16, 12.5}, 60, 150, 18, {1, 15.0}},
      {"nothing written", {5, 2.0}, 60, 0, 18, {5, 2.0}},
  };
  for (const auto& c : cases) {
    const RingPosition got = position_after(c.start, c.fps, c.frames, c.wrap);
    EXPECT_EQ(got.number, c.want.number) << c.what;
    EXPECT_NEAR(got.seconds, c.want.seconds, 1e-9) << c.what;
  }
  // The time line's start from the newest whole segment: moved on by the encoder's delay, or not.
  auto listed = [](double end) { return ReplaySegmentList{{{"seg_0003.ts", end - 1, end}}, 0, 1, 1}; };
  EXPECT_NEAR(*time_line_start(listed(4.0 + 2.0 / 30), 0), 2.0 / 30, 1e-9);
  EXPECT_NEAR(*time_line_start(listed(16.5), 12.5), 12.5, 1e-9);
  EXPECT_FALSE(time_line_start({}, 0)) << "nothing listed yet";
  EXPECT_FALSE(time_line_start(listed(3.5), 0)) << "not a whole segment";
}

TEST(AudioWarnings, Table) {
  struct Case {
    std::uint64_t blocks, silent, delivered, failures;
    std::optional<std::string> mic;
    bool missing = false;  // the capture found no microphone at all
  };
  const Case cases[] = {
      {100, 20, 80, 0, "麦克风有 20.0% 的块未收到采集投递（已补静音；安静可属正常，若应有声音请排查采集组件）"},
      {100, 19, 81, 0, std::nullopt},
      {0, 0, 0, 0, std::nullopt},
      {100, 90, 10, 3, "麦克风音频管道写入失败 3 块，产物该轨存在缺失"},
      // A quiet microphone delivers its silence: nothing was padded.
      {100, 0, 100, 0, std::nullopt},
      // A source that delivers in bursts seconds apart: padded between them, yet all delivered.
      {100, 96, 100, 0, std::nullopt},
      {100, 96, 70, 0, "麦克风有 30.0% 的块未收到采集投递（已补静音；安静可属正常，若应有声音请排查采集组件）"},
      // A capture that delivered nothing.
      {100, 100, 0, 0, "麦克风有 100.0% 的块未收到采集投递（已补静音；安静可属正常，若应有声音请排查采集组件）"},
      // No microphone there: said as missing, not as sound that failed to arrive.
      {100, 100, 0, 0, "没有找到麦克风：本次回放的麦克风轨是静音（接入麦克风后重新开启回放缓冲即可录入）", true},
      {0, 0, 0, 0, "没有找到麦克风：本次回放的麦克风轨是静音（接入麦克风后重新开启回放缓冲即可录入）", true},
      {100, 100, 0, 2, "麦克风音频管道写入失败 2 块，产物该轨存在缺失", true},
  };
  for (const auto& c : cases) {
    AudioTrackStats game, mic;
    mic.blocks_written = c.blocks;
    mic.silent_blocks = c.silent;
    mic.delivered_blocks = c.delivered;
    mic.write_failures = c.failures;
    mic.device_missing = c.missing;
    AudioWarnings w;
    update_audio_warnings(w, game, mic);
    auto [g, m] = audio_warnings(w);
    EXPECT_EQ(g, std::nullopt);
    EXPECT_EQ(m, c.mic) << c.blocks << "/" << c.silent << "/" << c.failures;
  }
  AudioWarnings broken;
  broken.broken = true;
  broken.game = "old";
  AudioTrackStats failing;
  failing.write_failures = 1;
  update_audio_warnings(broken, failing, failing);
  EXPECT_EQ(broken.game, "old") << "a broken lock keeps what was there";
  EXPECT_EQ(audio_warnings(broken).first, std::nullopt);
}

}  // namespace
}  // namespace varo::replay::session
