#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "capture_helper/frame.hpp"
#include "capture_helper/protocol/failure.hpp"

namespace lumo::capture {
namespace {

// A synthetic HDR frame: one pixel per value, grey, in scRGB (1.0 = 80 nits).
FrameImage HdrRow(const std::vector<float>& nits) {
  FrameImage f;
  f.format = PixelFormat::Rgba16Float;
  f.width = static_cast<std::uint32_t>(nits.size());
  f.height = 1;
  f.stride = f.width * 8;
  f.pixels.resize(f.stride);
  for (std::size_t i = 0; i < nits.size(); ++i) {
    const std::uint16_t h = FloatToHalf(nits[i] / 80.0f);
    const std::uint16_t px[4] = {h, h, h, FloatToHalf(1.0f)};
    std::memcpy(&f.pixels[i * 8], px, 8);
  }
  return f;
}

TEST(DisplayColor, FixesUpTheReportedLuminance) {
  EXPECT_FALSE(MakeDisplayColorInfo({false, 1000.0f, 3000}).hdr);
  EXPECT_FLOAT_EQ(MakeDisplayColorInfo({false, 1000.0f, 3000}).sdr_white_nits, 80.0f);
  const auto zero_peak = MakeDisplayColorInfo({true, 0.0f, 0});
  EXPECT_FLOAT_EQ(zero_peak.peak_nits, 10'000.0f);
  EXPECT_FLOAT_EQ(zero_peak.sdr_white_nits, 80.0f);
  const auto low_peak = MakeDisplayColorInfo({true, 200.0f, 3000});
  EXPECT_FLOAT_EQ(low_peak.sdr_white_nits, 240.0f);
  EXPECT_FLOAT_EQ(low_peak.peak_nits, 240.0f);
  EXPECT_FLOAT_EQ(MakeDisplayColorInfo({true, std::numeric_limits<float>::infinity(), 0}).peak_nits, 10'000.0f);
}

TEST(DisplayColor, TrackerCachesUntilTheConfigurationOrMonitorChanges) {
  int asked = 0;
  std::uint64_t monitor = 1, generation = 1;
  bool answers = true;
  DisplayColorTracker t({[&] { return monitor; },
                         [&](std::uint64_t) -> std::optional<OutputColorReport> {
                           ++asked;
                           if (!answers) return std::nullopt;
                           return OutputColorReport{true, 600.0f, 2000};
                         },
                         [&] { return generation; }});
  EXPECT_TRUE(t.Query().hdr);
  EXPECT_TRUE(t.Query().hdr);
  EXPECT_EQ(asked, 1);
  generation = 2;
  EXPECT_FLOAT_EQ(t.Query().sdr_white_nits, 160.0f);
  EXPECT_EQ(asked, 2);
  monitor = 2;
  answers = false;  // no output matches: default, and not cached
  EXPECT_FALSE(t.Query().hdr);
  EXPECT_FALSE(t.Query().hdr);
  EXPECT_EQ(asked, 4);
}

TEST(FrameConditioner, SdrFramesAreCopiedUnchanged) {
  FrameImage f = FrameImage::Bgra(3, 2);
  for (std::size_t i = 0; i < f.pixels.size(); ++i) f.pixels[i] = static_cast<std::uint8_t>(i * 7);
  FrameConditioner c;
  const auto out = *c.Condition(f, DisplayColorInfo{});
  EXPECT_EQ(out->pixels, f.pixels);
  EXPECT_NE(out->pixels.data(), f.pixels.data());
}

TEST(FrameConditioner, FormatMustMatchTheDisplayState) {
  FrameConditioner c;
  const auto hdr = c.Condition(HdrRow({80.0f}), DisplayColorInfo{});
  ASSERT_FALSE(hdr);
  EXPECT_EQ(hdr.error().stage, "capture-color-format");
  EXPECT_EQ(hdr.error().detail, "Captured frame and display color generation differ");
  EXPECT_EQ(hdr.error().code, 0);
  EXPECT_FALSE(c.Condition(FrameImage::Bgra(2, 2), DisplayColorInfo{true, 80.0f, 1000.0f}));
}

TEST(FrameConditioner, HdrFramesAreToneMappedToSdrWhite) {
  const DisplayColorInfo info{true, 240.0f, 1000.0f};
  FrameConditioner c;
  const auto out = *c.Condition(HdrRow({0.0f, 10.0f, 60.0f, 120.0f, 240.0f, 500.0f, 1000.0f, 4000.0f}), info);
  ASSERT_EQ(out->format, PixelFormat::Bgra8);
  ASSERT_EQ(out->width, 8u);
  auto grey = [&](int i) { return out->pixels[static_cast<std::size_t>(i) * 4 + 1]; };
  EXPECT_EQ(grey(0), 0);
  // Below the shoulder the content keeps its level relative to SDR white: 60/240 nits in sRGB.
  EXPECT_NEAR(grey(2), 137, 2);
  // Monotonic, the display's peak reaches white exactly, brighter content clips there.
  for (int i = 1; i < 7; ++i) EXPECT_LT(grey(i - 1), grey(i)) << i;
  EXPECT_EQ(grey(6), 255);
  EXPECT_EQ(grey(7), 255);
  EXPECT_LT(grey(4), 255);  // SDR white itself sits below the compressed highlights
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(out->pixels[i * 4 + 3], 255);
    EXPECT_EQ(out->pixels[i * 4], out->pixels[i * 4 + 2]);
  }
}

TEST(FrameConditioner, HdrContentWithinSdrWhiteIsNotCompressed) {
  // Peak at the white level: no shoulder, white maps to full scale.
  FrameConditioner c;
  const auto out = *c.Condition(HdrRow({80.0f, 40.0f}), DisplayColorInfo{true, 80.0f, 80.0f});
  EXPECT_EQ(out->pixels[1], 255);
  EXPECT_NEAR(out->pixels[5], 188, 2);  // sRGB of 0.5
}

TEST(Presentation, StretchedPathsShowThePanelSize) {
  const DisplayPath stretched{true, true, 1440, 1080, 1920, 1080, 0};
  EXPECT_EQ(PresentationFromPaths({stretched}, 1440, 1080), std::make_pair(1920u, 1080u));
  auto rotated = stretched;
  rotated.rotation = 90;
  EXPECT_EQ(PresentationFromPaths({rotated}, 1440, 1080), std::make_pair(1080u, 1920u));
  EXPECT_EQ(PresentationFromPaths({stretched, stretched}, 1440, 1080), std::make_pair(1440u, 1080u));  // cloned
  EXPECT_EQ(PresentationFromPaths({stretched}, 1280, 720), std::make_pair(1280u, 720u));
  auto plain = stretched;
  plain.stretched = false;
  EXPECT_EQ(PresentationFromPaths({plain}, 1440, 1080), std::make_pair(1440u, 1080u));
  auto huge = stretched;
  huge.active_width = 20'000;
  EXPECT_EQ(PresentationFromPaths({huge}, 1440, 1080), std::make_pair(1440u, 1080u));
}

TEST(Presentation, TrackerRecomputesOnlyWhenAskedOrChanged) {
  int computed = 0;
  bool fills = true;
  PresentationSizeTracker t({[&] { return std::optional(std::make_pair(std::uint64_t{7}, fills)); },
                             [&](std::uint64_t) {
                               ++computed;
                               return std::vector<DisplayPath>{{true, true, 1440, 1080, 1920, 1080, 0}};
                             }});
  EXPECT_EQ(t.Query(1440, 1080, false), std::make_pair(1920u, 1080u));
  EXPECT_EQ(t.Query(1440, 1080, false), std::make_pair(1920u, 1080u));
  EXPECT_EQ(computed, 1);
  t.Query(1440, 1080, true);
  EXPECT_EQ(computed, 2);
  fills = false;  // a windowed target: its own size
  EXPECT_EQ(t.Query(1440, 1080, false), std::make_pair(1440u, 1080u));
}

TEST(HalfFloat, RoundTripsTheValuesFramesUse) {
  for (float v : {0.0f, 0.5f, 1.0f, 3.0f, 12.5f, 125.0f}) EXPECT_FLOAT_EQ(HalfToFloat(FloatToHalf(v)), v);
  EXPECT_TRUE(std::isinf(HalfToFloat(0x7C00)));
  EXPECT_GT(HalfToFloat(0x0001), 0.0f);  // subnormal
}

}  // namespace
}  // namespace lumo::capture
