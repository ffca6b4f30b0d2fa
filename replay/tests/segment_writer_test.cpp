// The replay buffer's segment writer: its argument list, and the list run by Debian's ffmpeg.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "core/process.hpp"
#include "core/testing/temp_dir.hpp"
#include "platform/audio_pipe.hpp"
#include "replay/audio_warnings.hpp"
#include "replay/segment_writer.hpp"
#include "media/capture/pipes.hpp"

namespace varo::replay::session {
namespace {

namespace fs = std::filesystem;
using recorder::EncoderCandidate;
using recorder::VideoCodec;
using recorder::commands::hardware_rows;
using recorder::commands::software_row;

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
    "-f segment -segment_time 1 -segment_wrap 63 -segment_format mpegts -segment_format_options flush_packets=1 "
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
  EXPECT_EQ(joined(segment_writer_args(input({&software_row(VideoCodec::H264), VideoCodec::H264}, {"/p/game"}, true))),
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
  EXPECT_NE(joined(segment_writer_args(input({&h264[1], VideoCodec::H264}, {}))).find("-preset medium -look_ahead 1 -g"),
            std::string::npos);
  const std::string amf = joined(segment_writer_args(input({&h264[2], VideoCodec::H264}, {}, true)));
  EXPECT_NE(amf.find("-rc cbr -b:v 20000000 -minrate 20000000 -maxrate 20000000 -bufsize"), std::string::npos) << amf;
  const std::string vaapi = joined(segment_writer_args(input({&h264[3], VideoCodec::H264}, {}, true)));
  EXPECT_NE(vaapi.find("-c:v h264_vaapi -vaapi_device /dev/dri/renderD128 -vf format=nv12,hwupload -g 60 -keyint_min 60 "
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

// The list with the software row and one audio pipe, run by ffmpeg on a few seconds of input.
TEST(SegmentWriter, DebianFfmpegWritesTheRing) {
  testing::TempDir dir;
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", (dir.path() / "run").c_str());
  fs::create_directories(dir.path() / "run");
  ::chmod((dir.path() / "run").c_str(), 0700);
  auto pipe = audio_pipe::create(audio_pipe::pipe_name(100001, audio_pipe::Track::Game));
  ASSERT_TRUE(pipe) << pipe.error();
  SegmentWriterInput in;
  in.width = 64;
  in.height = 48;
  in.fps = 10;
  in.bitrate_mbps = 5;
  in.encoder = {&software_row(VideoCodec::H264), VideoCodec::H264};
  in.audio_inputs = {pipe->path().string()};
  in.buffer_dir = dir.path() / "buffer";
  in.ring_wrap = in.ring_list = 3;
  fs::create_directories(in.buffer_dir);
  process::Spec spec{.program = "ffmpeg", .args = segment_writer_args(in)};
  spec.pipe_stdout = false;
  auto ff = process::spawn(spec);
  ASSERT_TRUE(ff) << ff.error();

  constexpr int kSeconds = 5;
  // ffmpeg takes a look at the picture input before it opens the audio pipe: frames go first.
  std::thread video([&] {
    std::vector<std::uint8_t> frame(64 * 48 * 3 / 2, 128);
    for (int i = 0; i < kSeconds * 10; ++i) {
      frame[0] = static_cast<std::uint8_t>(i * 5);
      if (!share::write_all_to_pipe(ff->stdin_fd(), frame)) break;
    }
    ff->close_stdin();
  });
  bool connected = false;
  for (int i = 0; i < 40 && !connected; ++i) connected = audio_pipe::try_connect(*pipe);
  EXPECT_TRUE(connected);
  const std::vector<std::uint8_t> block(audio_pipe::kBlockBytes, 0);
  for (int i = 0, tries = 0; connected && i < kSeconds * 50 && tries < 1000; ++tries)
    if (audio_pipe::write(*pipe, block).ok()) ++i;
  audio_pipe::close(*pipe);
  video.join();
  auto code = ff->wait_for(std::chrono::seconds(20));
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);

  std::ifstream list(in.buffer_dir / "list.csv");
  std::vector<std::string> lines;
  for (std::string l; std::getline(list, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u) << "the newest ring-size segments";
  EXPECT_TRUE(lines.back().starts_with("seg_000")) << lines.back();
  std::size_t segments = 0;
  for (const auto& e : fs::directory_iterator(in.buffer_dir)) segments += e.path().extension() == ".ts";
  EXPECT_EQ(segments, 3u) << "the ring wraps at its size";
}

TEST(AudioWarnings, Table) {
  struct Case {
    std::uint64_t blocks, silent, failures;
    std::optional<std::string> mic;
  };
  const Case cases[] = {
      {100, 20, 0, "麦克风有 20.0% 的块未收到采集投递（已补静音；安静可属正常，若应有声音请排查采集组件）"},
      {100, 19, 0, std::nullopt},
      {0, 0, 0, std::nullopt},
      {100, 90, 3, "麦克风音频管道写入失败 3 块，产物该轨存在缺失"},
  };
  for (const auto& c : cases) {
    AudioTrackStats game, mic;
    mic.blocks_written = c.blocks;
    mic.silent_blocks = c.silent;
    mic.write_failures = c.failures;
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
