// The encoded-video mode end to end over the helper's record protocol, on pipes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "capture_helper/encode/entry.hpp"
#include "memory_writer.hpp"
#include "test_support.hpp"

namespace lumo::capture {
namespace {

std::vector<std::uint8_t> Control(const std::string& text) {
  RecordHeader h;
  h.kind = kControl;
  h.length = static_cast<std::uint32_t>(text.size());
  return EncodeRecord(h, text);
}

std::vector<std::uint8_t> Picture(const EncodedInput& in) {
  RecordHeader h;
  h.kind = in.kind;
  h.flag = in.key_frame ? 1 : 0;
  h.timestamp = in.timestamp;
  h.duration = in.duration;
  h.width = in.width;
  h.height = in.height;
  h.length = static_cast<std::uint32_t>(in.payload.size());
  return EncodeRecord(h, std::string_view(reinterpret_cast<const char*>(in.payload.data()), in.payload.size()));
}

struct ModeRun {
  int in[2], out[2];
  std::thread reader;
  std::vector<std::uint8_t> output;
  std::string failure = "none";

  ModeRun() {
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    reader = std::thread([this] {
      std::uint8_t buf[65536];
      ssize_t n;
      while ((n = ::read(out[0], buf, sizeof buf)) > 0) output.insert(output.end(), buf, buf + n);
    });
  }
  void Send(const std::vector<std::uint8_t>& bytes) {
    ASSERT_EQ(::write(in[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void Run(ProductArguments args) {
    try {
      RunEncodedVideoMode(std::move(args), in[0], out[1]);
    } catch (const GateFailure& f) {
      failure = f.stage();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    ::close(out[1]);
    reader.join();
    ::close(in[0]);
    ::close(in[1]);
    ::close(out[0]);
  }
  std::vector<testing::Record> Records() const {
    std::vector<testing::Record> records;
    for (std::size_t pos = 0; pos + kHeaderSize <= output.size();) {
      bool magic = false;
      const auto h = DecodeHeader(output.data() + pos, magic);
      const auto* p = output.data() + pos + kHeaderSize;
      records.push_back({h.kind, h.flag, h.layer, h.timestamp, h.duration, h.width, h.height, {p, p + h.length}});
      pos += kHeaderSize + h.length;
    }
    return records;
  }
};

ProductArguments EncodedArgs(const std::string& codec) {
  return ParseProductArguments({"lumo-capture", "--encoded-video", "--codec", codec, "--adapter-index", "0",
                                "--mft-index", "0", "--preference", "balanced", "--protocol-v7", "--output", "640",
                                "360", "30", "1000000"});
}

TEST(EncodedVideoMode, H264UnitsAreReencodedOverTheRecordStream) {
  ModeRun run;
  std::thread mode([&] { run.Run(EncodedArgs("h264")); });
  run.Send(Control("A 0 1"));
  run.Send(Control("K 4"));  // refused with a line; the run goes on
  for (const auto& unit : testing::H264Records(1280, 720, 20, 3'000'000)) {
    run.Send(Picture(unit));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  run.Send(Control("Q"));
  mode.join();
  EXPECT_EQ(run.failure, "none");

  std::vector<std::string> statuses;
  std::vector<std::vector<std::uint8_t>> units;
  int frame_begins = 0;
  for (const auto& r : run.Records()) {
    if (r.kind == kStatus) statuses.emplace_back(r.payload.begin(), r.payload.end());
    if (r.kind == kFrameBegin) ++frame_begins;
    if (r.kind == kRecordH264) units.push_back(r.payload);
  }
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].rfind(R"({"state":"starting","hardwareOnly":true,"codec":"h264","adapterIndex":0,)", 0), 0u);
  EXPECT_NE(statuses[0].find(R"("encoderName":"libx264 H.264 Encoder")"), std::string::npos);
  EXPECT_NE(statuses[1].find(R"("profileLevelId":"42c01e")"), std::string::npos) << statuses[1];
  EXPECT_EQ(frame_begins, 20);
  ASSERT_GE(units.size(), 5u);
  const auto decoded = testing::DecodeH264(units);
  EXPECT_EQ(decoded.frames, static_cast<int>(units.size()));
  EXPECT_EQ(decoded.width, 640);
  EXPECT_TRUE(decoded.first_is_key);
}

TEST(EncodedVideoMode, WrongInputKindEndsWithTheCodecStage) {
  ModeRun run;
  std::thread mode([&] { run.Run(EncodedArgs("h264")); });
  auto units = testing::H264Records(640, 360, 1, 0);
  units[0].kind = kRecordVp8;
  run.Send(Picture(units[0]));
  mode.join();
  EXPECT_EQ(run.failure, "encoded-input-codec");
}

TEST(EncodedVideoMode, InputEndingInsideARecordFails) {
  ModeRun run;
  std::thread mode([&] { run.Run(EncodedArgs("vp8")); });
  auto bytes = Control("A 0 1");
  bytes.resize(10);
  run.Send(bytes);
  ::close(run.in[1]);
  run.in[1] = -1;
  mode.join();
  EXPECT_EQ(run.failure, "capture-input-eof");
}

}  // namespace
}  // namespace lumo::capture
