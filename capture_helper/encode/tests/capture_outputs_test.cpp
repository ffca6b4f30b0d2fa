#include <gtest/gtest.h>

#include <thread>

#include "capture_helper/encode/capture_outputs.hpp"
#include "capture_helper/encode/tests/memory_writer.hpp"
#include "capture_helper/encode/tests/test_support.hpp"

namespace lumo::capture {
namespace {

struct Capture {
  testing::MemoryWriter writer;
  std::vector<std::string> lines;
  std::string starting_encoder;
  int active = 0;
  std::atomic<int> fatal{0};
  std::unique_ptr<CaptureOutputs> outputs;

  Capture(const std::string& codec, std::vector<VideoProfile> list) {
    CaptureOutputs::Hooks hooks;
    hooks.starting = [this](const EncoderRequest&, const Adapter&, const VideoEncoderSelection& s) -> Outcome<> {
      starting_encoder = s.encoder ? s.encoder->name : "libvpx VP8";
      return {};
    };
    hooks.active = [this](const EncodedAccessUnit&, bool) -> Outcome<> {
      ++active;
      return {};
    };
    hooks.fatal = [this] { ++fatal; };
    hooks.diagnostics = [this](std::string_view l) { lines.emplace_back(l); };
    const auto source = list.size() >= 2 ? list[1] : list[0];
    outputs =
        VARO_MUST(CaptureOutputs::Start(CaptureOutputsConfig{codec, 0, 0, source, std::move(list)}, writer, hooks));
  }
  // Each picture at the source's pace, and taken up by every output before the next: what the
  // checks count is then what the outputs made of every picture, however busy the machine.
  void Frames(int from, int count) {
    for (int i = from; i < from + count; ++i) {
      EXPECT_TRUE(outputs->Dispatch(testing::PatternPicture(1280, 720, i, 50'000'000), 333'333));
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
      Settle();
    }
  }
  void Settle() {
    ASSERT_TRUE(testing::WaitUntilIdle([this] { return outputs->idle(); }));
  }
};

TEST(CaptureOutputs, Vp8TwoLayersFromTheStartAndLayerSwitching) {
  Capture c("vp8", {{640, 360, 30, 700'000, 1}, {1280, 720, 30, 2'500'000, 1}});
  EXPECT_EQ(c.starting_encoder, "libvpx VP8");
  c.Frames(0, 8);
  EXPECT_EQ(c.writer.Of(kFrameBegin).size(), 8u);
  EXPECT_FALSE(c.writer.Of(kVp8, 0).empty());
  EXPECT_FALSE(c.writer.Of(kVp8, 1).empty());
  EXPECT_EQ(c.active, 1);

  EXPECT_FALSE(c.outputs->Apply('A', 0, 0));  // "A 0 0": off, nothing to repeat
  c.Settle();
  const auto off_count = c.writer.Of(kVp8, 0).size();
  c.Frames(8, 5);
  EXPECT_EQ(c.writer.Of(kVp8, 0).size(), off_count);
  EXPECT_TRUE(c.outputs->Apply('A', 0, 1));  // "A 0 1": on again, with a key frame
  c.Frames(13, 5);
  const auto layer0 = c.writer.Of(kVp8, 0);
  ASSERT_GT(layer0.size(), off_count);
  EXPECT_EQ(layer0[off_count].flag, 1);

  // Out-of-range "K" and "B" are refused with a line; the run goes on.
  EXPECT_FALSE(c.outputs->Apply('K', 2, 0));
  EXPECT_FALSE(c.outputs->Apply('B', 1, 2'500'001));
  EXPECT_TRUE(c.outputs->Apply('B', 1, 2'000'000));
  EXPECT_TRUE(c.outputs->Apply('K', -1, 0));
  EXPECT_EQ(c.lines.size(), 2u);
  EXPECT_FALSE(c.outputs->fatal_failure());
}

TEST(CaptureOutputs, NonOriginalFailureIsReportedAndTheOriginalOneEndsTheRun) {
  Capture c("h264", {{640, 360, 30, 800'000, 1}, {1280, 720, 30, 3'000'000, 1}});
  EXPECT_EQ(c.starting_encoder, "libx264 H.264 Encoder");
  SetEncoderCatalogForTesting([](const Adapter&) { return std::vector<EncoderActivation>{}; });
  c.Frames(0, 6);
  SetEncoderCatalogForTesting({});
  const auto errors = c.writer.Of(6, 0);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(std::string(errors[0].payload.begin(), errors[0].payload.end()), "mft-hardware-enumeration");
  ASSERT_FALSE(c.lines.empty());
  EXPECT_EQ(c.lines[0].rfind("result=output-encoder-unavailable layer=0 stage=mft-hardware-enumeration", 0), 0u);
  EXPECT_EQ(c.fatal.load(), 0);
  EXPECT_FALSE(c.writer.Of(kH264, 1).empty());

  // A failing record write on the original output ends the run through the fatal hook.
  Capture d("vp8", {{1280, 720, 30, 2'500'000, 1}});
  {
    std::lock_guard lock(d.writer.mutex);
    d.writer.fail_kind = kVp8;
  }
  d.Frames(0, 3);
  EXPECT_EQ(d.fatal.load(), 1);
  ASSERT_TRUE(d.outputs->fatal_failure());
  EXPECT_EQ(d.outputs->fatal_failure()->stage, "capture-video-output");
  EXPECT_TRUE(d.writer.Of(6).empty());
}

}  // namespace
}  // namespace lumo::capture
