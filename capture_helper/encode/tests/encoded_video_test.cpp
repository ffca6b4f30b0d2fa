#include <gtest/gtest.h>

#include <thread>

#include "capture_helper/encode/encoded_video.hpp"
#include "capture_helper/encode/live_encoder.hpp"
#include "capture_helper/encode/tests/memory_writer.hpp"
#include "capture_helper/encode/tests/test_support.hpp"

namespace lumo::capture {
namespace {

struct Session {
  testing::MemoryWriter writer;
  std::vector<std::string> lines;
  int starting = 0;
  int active = 0;
  bool active_h264 = false;
  std::unique_ptr<EncodedVideoSession> session;

  Session(const std::string& codec, std::vector<VideoProfile> outputs) {
    EncodedVideoSession::Hooks hooks;
    hooks.starting = [this](const EncoderRequest&, const Adapter&, const VideoEncoderSelection&) -> Outcome<> {
      ++starting;
      return {};
    };
    hooks.active = [this](const EncodedAccessUnit&, bool h264) -> Outcome<> {
      ++active;
      active_h264 = h264;
      return {};
    };
    hooks.diagnostics = [this](std::string_view l) { lines.emplace_back(l); };
    session = VARO_MUST(EncodedVideoSession::Start(EncodedVideoConfig{codec, 0, 0, std::move(outputs)}, writer, hooks));
  }
};

// The stage of a refusal, the text of one without a stage, or "none".
std::string RefusalOf(const Outcome<>& outcome) {
  if (outcome) return "none";
  return outcome.error().Classified() ? outcome.error().stage : outcome.error().detail;
}

TEST(EncodedVideo, H264InputIsReencodedTo640x360) {
  Session s("h264", {{640, 360, 30, 1'000'000, 1}});
  EXPECT_EQ(s.starting, 1);
  EXPECT_TRUE(s.session->HandleControl('A', 0, 1));
  const auto input = testing::H264Records(1280, 720, 24, 2'000'000);
  for (const auto& unit : input) {
    ASSERT_TRUE(s.session->HandlePicture(unit));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(s.session->HandleControl('Q', -1, 0));
  s.session->Stop();

  EXPECT_EQ(s.writer.Of(kFrameBegin).size(), 24u);
  const auto out = s.writer.Of(kH264, 0);
  ASSERT_GE(out.size(), 6u);  // a busy machine drops pictures at the one-deep slot
  EXPECT_EQ(out.front().flag, 1);
  EXPECT_EQ(out.front().width, 640);
  std::vector<std::vector<std::uint8_t>> payloads;
  for (const auto& r : out) payloads.push_back(r.payload);
  const auto decoded = testing::DecodeH264(payloads);
  EXPECT_EQ(decoded.frames, static_cast<int>(out.size()));
  EXPECT_EQ(decoded.width, 640);
  EXPECT_EQ(decoded.height, 360);
  EXPECT_EQ(s.active, 1);
  EXPECT_TRUE(s.active_h264);
}

TEST(EncodedVideo, WrongInputKindFailsWithTheCodecStage) {
  Session s("h264", {{320, 240, 30, 500'000, 1}});
  auto input = testing::H264Records(320, 240, 1, 2'000'000);
  input[0].kind = kVp8;
  EXPECT_EQ(RefusalOf(s.session->HandlePicture(input[0])), "encoded-input-codec");
}

TEST(EncodedVideo, TimelineAndOutputBoundsAreEnforced) {
  {
    Session s("h264", {{320, 240, 30, 500'000, 1}});
    auto input = testing::H264Records(320, 240, 2, 2'000'000);
    input[1].timestamp = input[0].timestamp;
    ASSERT_TRUE(s.session->HandlePicture(input[0]));
    EXPECT_EQ(RefusalOf(s.session->HandlePicture(input[1])), "encoded-input-output");
  }
  {
    Session s("h264", {{640, 480, 30, 500'000, 1}});
    auto input = testing::H264Records(320, 240, 1, 2'000'000);
    EXPECT_EQ(RefusalOf(s.session->HandlePicture(input[0])), "encoded-input-output");
  }
}

TEST(EncodedVideo, OutOfRangeControlIsRefusedAndTheRunGoesOn) {
  Session s("vp8", {{320, 240, 30, 500'000, 1}});
  EXPECT_TRUE(s.session->HandleControl('K', 4, 0));
  EXPECT_TRUE(s.session->HandleControl('B', 0, 500'001));
  EXPECT_EQ(s.lines.size(), 2u);
  EXPECT_TRUE(s.session->CheckOutputs());
}

}  // namespace
}  // namespace lumo::capture
