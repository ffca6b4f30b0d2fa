// The encoded-video mode end to end over the helper's record protocol, on pipes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "capture_helper/encode/tests/mode_harness.hpp"
#include "capture_helper/encode/tests/test_support.hpp"
#include "capture_helper/video_modes.hpp"

namespace lumo::capture {
namespace {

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

ProductArguments EncodedArgs(const std::string& codec) {
  return VARO_MUST(ParseProductArguments({"lumo-capture", "--encoded-video", "--codec", codec, "--adapter-index", "0",
                                          "--mft-index", "0", "--preference", "balanced", "--protocol-v7", "--output",
                                          "640", "360", "30", "1000000"}));
}

TEST(EncodedVideoMode, H264UnitsAreReencodedOverTheRecordStream) {
  testing::ModeRun run;
  std::thread mode([&] { run.Run([](int i, int o) { return RunEncodedVideoMode(EncodedArgs("h264"), i, o); }); });
  run.Send(testing::ModeRun::Control("A 0 1"));
  run.Send(testing::ModeRun::Control("K 4"));  // refused with a line; the run goes on
  for (const auto& unit : testing::H264Records(1280, 720, 20, 3'000'000)) {
    run.Send(Picture(unit));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  run.Send(testing::ModeRun::Control("Q"));
  mode.join();
  EXPECT_EQ(run.failure, "none");

  const auto statuses = run.Statuses();
  const auto units = run.Units(kH264, 0);
  int frame_begins = 0;
  for (const auto& r : run.Records()) frame_begins += r.kind == kFrameBegin;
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
  testing::ModeRun run;
  std::thread mode([&] { run.Run([](int i, int o) { return RunEncodedVideoMode(EncodedArgs("h264"), i, o); }); });
  auto units = testing::H264Records(640, 360, 1, 0);
  units[0].kind = kVp8;
  run.Send(Picture(units[0]));
  mode.join();
  EXPECT_EQ(run.failure, "encoded-input-codec");
}

TEST(EncodedVideoMode, InputEndingInsideARecordFails) {
  testing::ModeRun run;
  std::thread mode([&] { run.Run([](int i, int o) { return RunEncodedVideoMode(EncodedArgs("vp8"), i, o); }); });
  auto bytes = testing::ModeRun::Control("A 0 1");
  bytes.resize(10);
  run.Send(bytes);
  run.CloseInput();
  mode.join();
  EXPECT_EQ(run.failure, "capture-input-eof");
}

}  // namespace
}  // namespace lumo::capture
