// Access units of this platform's encoder, muxed into a file and read back by ffmpeg's own tools.
#include <gtest/gtest.h>

#include <sstream>

#include "core/process.hpp"
#include "core/testing/temp_dir.hpp"
#include "recorder/tests/ts_reader.hpp"
#include "recorder/tests/writer_host.hpp"

using namespace varo;
using namespace varo::recorder;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) out.push_back(l);
  return out;
}

TEST(TsFile, NinetyUnitsAtThirtyFramesPlayCleanly) {
  varo::testing::TempDir dir;
  const auto path = dir / "x.ts";
  test_support::WriterRun w(320, 240, 30, true);
  auto file = media::encode::FdInput::create_file(path);
  ASSERT_TRUE(file) << file.error();
  w.job.encoder = std::move(*file);
  w.input = nullptr;
  ASSERT_TRUE(w.run_through(90));
  ASSERT_FALSE(w.host->error_text()) << *w.host->error_text();
  w.host->returned.reset();  // closes the file

  // Decoding the whole file reports nothing.
  auto decode = process::run(
      {.program = "ffmpeg", .args = {"-nostdin", "-v", "error", "-i", path.string(), "-f", "null", "-"}}, 60s);
  ASSERT_TRUE(decode) << decode.error();
  EXPECT_EQ(decode->exit_code, 0);
  EXPECT_EQ(decode->out, "");
  EXPECT_EQ(decode->err, "");

  auto probe = process::run({.program = "ffprobe",
                             .args = {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts,flags",
                                      "-of", "csv=p=0", path.string()}},
                            60s);
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ(probe->err, "");
  const auto packets = lines(probe->out);
  ASSERT_EQ(packets.size(), 90u);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(packets[i]);
    const auto comma = packets[i].find(',');
    ASSERT_NE(comma, std::string::npos);
    EXPECT_EQ(std::stoll(packets[i].substr(0, comma)), static_cast<long long>(i) * 3000);
    const bool key = packets[i].substr(comma + 1).starts_with("K");
    EXPECT_EQ(key, i % 60 == 0);
  }

  // One program with one stream (ffprobe lists the stream under the program and on its own).
  auto stream = process::run({.program = "ffprobe",
                              .args = {"-v", "error", "-show_entries",
                                       "format=nb_streams,nb_programs:stream=codec_name,width,"
                                       "height,r_frame_rate",
                                       "-of", "default=nw=1", path.string()}},
                             60s);
  ASSERT_TRUE(stream);
  const auto fields = lines(stream->out);
  const std::vector<std::string> one_stream = {"codec_name=h264", "width=320", "height=240", "r_frame_rate=30/1"};
  std::vector<std::string> want;
  for (int copy = 0; copy < 2; ++copy) want.insert(want.end(), one_stream.begin(), one_stream.end());
  want.insert(want.end(), {"nb_streams=1", "nb_programs=1"});
  EXPECT_EQ(fields, want) << stream->out;

  // The program tables stand before units 0 and 60 only.
  const auto bytes = varo::testing::read_file(path);
  const auto units =
      test_support::read_video(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  ASSERT_EQ(units.size(), 90u);
  for (std::size_t i = 0; i < units.size(); ++i) EXPECT_EQ(units[i].tables_before, i % 60 == 0 ? 1u : 0u) << i;
}

}  // namespace
