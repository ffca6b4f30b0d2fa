#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "capture_helper/encode/encoder_selection.hpp"

namespace lumo::capture {
namespace {

struct Selection : ::testing::Test {
  std::vector<std::string> lines;
  DiagnosticSink sink = [this](std::string_view l) { lines.emplace_back(l); };
  std::vector<Adapter> adapters = EnumerateAdapters();
  DeviceContext context;
  void TearDown() override { SetEncoderCatalogForTesting({}); }
  static EncoderActivation Broken() {
    auto a = X264Activation();
    a.asynchronous = false;
    return a;
  }
};

TEST_F(Selection, Vp8IsChosenWithoutProbing) {
  EncoderRequest r{"vp8", 0, 0, {640, 360, 30, 1'000'000, 1}};
  auto s = VARO_MUST(SelectVideoEncoder(r, adapters, context, sink));
  EXPECT_EQ(s.record_kind, kVp8);
  EXPECT_FALSE(s.encoder);
  EXPECT_TRUE(context.device);
  EXPECT_TRUE(lines.empty());
}

TEST_F(Selection, H264BuildsAndEncodesTheCandidate) {
  EncoderRequest r{"h264", 0, 0, {1280, 720, 30, 3'000'000, 1}};
  auto s = VARO_MUST(SelectVideoEncoder(r, adapters, context, sink));
  ASSERT_EQ(s.record_kind, kH264);
  ASSERT_TRUE(s.encoder);
  EXPECT_EQ(s.encoder->name, "libx264 H.264 Encoder");
  EXPECT_TRUE(lines.empty());
}

TEST_F(Selection, AutoKeepsTheCadenceAndChoosesH264) {
  // The cadence probe runs against the wall clock: on a loaded machine one stall of a tenth of a
  // second rightly fails it, so it is tried again a moment later. A probe that never passes, or a
  // choice that ignores it, fails every time.
  for (int attempt = 1; attempt <= 5; ++attempt) {
    if (attempt > 1) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    lines.clear();
    EncoderRequest r{"auto", 0, 0, {640, 360, 30, 1'000'000, 1}};
    auto s = VARO_MUST(SelectVideoEncoder(r, adapters, context, sink));
    if (s.record_kind != kH264) {
      // Only the clock may have turned it down: the cadence, or the selection's time budget.
      ASSERT_LE(lines.size(), 1u);
      for (const auto& l : lines)
        EXPECT_TRUE(l.find("stage=codec-probe-cadence") != std::string::npos ||
                    l.find("stage=codec-probe-timeout") != std::string::npos)
            << l;
      continue;
    }
    EXPECT_TRUE(lines.empty());
    return;
  }
  ADD_FAILURE() << "five cadence probes in a row chose VP8";
}

TEST_F(Selection, AutoWithAFailingCandidateReportsOnceAndFallsBackToVp8) {
  SetEncoderCatalogForTesting([](const Adapter&) { return std::vector<EncoderActivation>{Broken()}; });
  EncoderRequest r{"auto", 0, 0, {640, 360, 30, 1'000'000, 1}};
  auto s = VARO_MUST(SelectVideoEncoder(r, adapters, context, sink));
  EXPECT_EQ(s.record_kind, kVp8);
  EXPECT_FALSE(s.encoder);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "result=encoder-candidate-rejected adapter=0 encoder=0 stage=mft-async-readback "
            "detail=\"hardware MFT is not asynchronous\"");
}

TEST_F(Selection, H264WithTwoFailingCandidatesFailsWithTheLast) {
  SetEncoderCatalogForTesting([](const Adapter&) {
    auto nameless = X264Activation();
    nameless.friendly_name.clear();
    return std::vector<EncoderActivation>{Broken(), nameless};
  });
  EncoderRequest r{"h264", 0, 0, {640, 360, 30, 1'000'000, 1}};
  const auto s = SelectVideoEncoder(r, adapters, context, sink);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().stage, "mft-identity");
  EXPECT_EQ(lines.size(), 2u);
}

TEST_F(Selection, AutoWithoutAnyEncoderUsesVp8Silently) {
  SetEncoderCatalogForTesting([](const Adapter&) { return std::vector<EncoderActivation>{}; });
  EncoderRequest r{"auto", 0, 0, {640, 360, 30, 1'000'000, 1}};
  EXPECT_EQ(VARO_MUST(SelectVideoEncoder(r, adapters, context, sink)).record_kind, kVp8);
  EXPECT_TRUE(lines.empty());
}

TEST(SelectionParts, CandidateOrderBudgetAndRejectionText) {
  const std::vector<EncoderCandidate> list = {{0, 0}, {0, 1}, {1, 0}};
  EXPECT_EQ(OrderCandidates(list, {1, 0}), (std::vector<EncoderCandidate>{{1, 0}, {0, 0}, {0, 1}}));
  EXPECT_EQ(OrderCandidates(list, {2, 0}), list);

  EXPECT_EQ(CadenceBudget(15).count(), 1'399'998'600);
  EXPECT_EQ(CadenceBudget(30).count(), 1'433'331'900);
  EXPECT_EQ(CadenceBudget(60).count(), 1'466'660'800);
  EXPECT_EQ(CadenceBudget(1).count(), 0);

  const Failure f{"mft-activate", "say \"no\" \\ again", static_cast<HRESULT>(0x887a0005u)};
  EXPECT_EQ(RejectionLine({1, 2}, f),
            "result=encoder-candidate-rejected adapter=1 encoder=2 stage=mft-activate "
            "detail=\"say \\\"no\\\" \\\\ again\" hresult=0x887a0005");
  EXPECT_EQ(RejectionLine({0, 0}, Failure{"x", "", 0}),
            "result=encoder-candidate-rejected adapter=0 encoder=0 stage=x detail=\"Unknown exception\"");
}

}  // namespace
}  // namespace lumo::capture
