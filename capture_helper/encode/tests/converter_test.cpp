#include <gtest/gtest.h>

#include "capture_helper/encode/nv12_converter.hpp"

#include <libyuv/scale_argb.h>

#include <cstring>
#include <vector>
#include "capture_helper/encode/bgra_nv12.hpp"
#include "capture_helper/encode/tests/test_support.hpp"

namespace lumo::capture {
namespace {

TEST(Letterbox, BarsFollowThePresentationAspect) {
  struct Case {
    std::uint32_t ow, oh, pw, ph;
    LetterboxRect rect;
  } cases[] = {
      {1280, 720, 1920, 1080, {0, 0, 1280, 720}},    // equal aspect: no bars
      {1280, 720, 1440, 1080, {160, 0, 1120, 720}},  // narrower: bars left and right
      {1280, 720, 2560, 720, {0, 180, 1280, 540}},   // wider: bars top and bottom
      {64, 64, 1, 4000, {31, 0, 33, 64}},            // a sliver is still two pixels wide
  };
  for (const auto& c : cases) EXPECT_EQ(ComputeLetterbox(c.ow, c.oh, c.pw, c.ph), c.rect) << c.pw << "x" << c.ph;
}

TEST(Converter, BgraToStudioNv12WithBlackBars) {
  GraphicsDevice device;
  VideoProcessorConverter conv(&device, {64, 32, 30, 1'000'000, 1}, kColorSpaceStudio601);
  // A white 32x32 picture shown square: bars of 16 columns on each side.
  std::vector<std::uint8_t> white(32 * 32 * 4, 255);
  ImageView v{TextureFormat::Bgra8, 32, 32, 128, white.data(), nullptr};
  auto out = VARO_MUST(conv.Convert(v, 32, 32, 32, 32, kColorSpaceRgbFull709));
  ASSERT_EQ(out->format, TextureFormat::Nv12);
  ASSERT_EQ(out->width, 64u);
  EXPECT_EQ(out->data[0], 16);    // black in studio range
  EXPECT_EQ(out->data[32], 235);  // white in studio range
  EXPECT_EQ(out->uv()[32], 128);  // no colour
  EXPECT_EQ(conv.processors_made(), 1u);
  ASSERT_TRUE(conv.Convert(v, 32, 32, 64, 32, kColorSpaceRgbFull709));  // only the presentation changed
  EXPECT_EQ(conv.processors_made(), 1u);
  ASSERT_TRUE(conv.Convert(v, 30, 30, 30, 30, kColorSpaceRgbFull709));  // the input size changed
  EXPECT_EQ(conv.processors_made(), 2u);
  EXPECT_FALSE(conv.used_intermediate());
}

// Output pictures are reused once the encoder lets go of them: one still held is never
// written over, and a reused one gets its bars black again.
TEST(Converter, ReusedPicturesAreFreeAndFullyRewritten) {
  GraphicsDevice device;
  VideoProcessorConverter conv(&device, {64, 32, 30, 1'000'000, 1}, kColorSpaceStudio601);
  std::vector<std::uint8_t> white(64 * 32 * 4, 255), black(64 * 32 * 4, 0);
  for (std::size_t i = 3; i < black.size(); i += 4) black[i] = 255;
  const ImageView w{TextureFormat::Bgra8, 64, 32, 256, white.data(), nullptr};
  const ImageView b{TextureFormat::Bgra8, 64, 32, 256, black.data(), nullptr};
  auto held = VARO_MUST(conv.Convert(w, 64, 32, 64, 32, kColorSpaceRgbFull709));
  auto next = VARO_MUST(conv.Convert(b, 64, 32, 64, 32, kColorSpaceRgbFull709));
  EXPECT_NE(next.get(), held.get());
  EXPECT_EQ(held->data[0], 235);
  EXPECT_EQ(next->data[0], 16);
  next.reset();
  held.reset();
  // Both are free now: the one that comes back shows black bars, not the last white frame.
  auto bars = VARO_MUST(conv.Convert(w, 64, 32, 32, 32, kColorSpaceRgbFull709));
  EXPECT_EQ(bars->data[0], 16);
  EXPECT_EQ(bars->data[63], 16);
  VideoProcessorConverter fresh(&device, {64, 32, 30, 1'000'000, 1}, kColorSpaceStudio601);
  EXPECT_EQ(bars->data, VARO_MUST(fresh.Convert(w, 64, 32, 32, 32, kColorSpaceRgbFull709))->data);
}

// Large pictures are converted in bands on several threads: the result must be exactly
// what one pass over the whole picture gives, seams, chroma rows and bars included.
TEST(Converter, BandedConversionMatchesOnePass) {
  struct Case {
    std::uint32_t iw, ih, ow, oh, pw, ph;
  } cases[] = {
      {1920, 1080, 1920, 1080, 1920, 1080},  // no scaling
      {1280, 720, 1280, 720, 1280, 720},     // no scaling, small enough for the output's own thread
      {1920, 1080, 1280, 720, 1920, 1080},   // scaled down
      {1440, 1080, 1280, 720, 1440, 1080},   // scaled, bars left and right
      {1920, 1000, 960, 540, 1920, 1000},    // scaled, bars top and bottom, odd band heights
  };
  GraphicsDevice device;
  for (const auto& c : cases) {
    std::vector<std::uint8_t> in(static_cast<std::size_t>(c.iw) * c.ih * 4);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    VideoProcessorConverter conv(&device,
                                 {static_cast<std::int32_t>(c.ow), static_cast<std::int32_t>(c.oh), 60, 1'000'000, 1},
                                 kColorSpaceStudio601);
    ImageView v{TextureFormat::Bgra8, c.iw, c.ih, c.iw * 4, in.data(), nullptr};
    const auto out = VARO_MUST(conv.Convert(v, c.iw, c.ih, c.pw, c.ph, kColorSpaceRgbFull709));

    const auto rect = ComputeLetterbox(c.ow, c.oh, c.pw, c.ph);
    const std::uint32_t left = rect.left & ~1u, top = rect.top & ~1u;
    const int fw = static_cast<int>(rect.right - rect.left), fh = static_cast<int>(rect.bottom - rect.top);
    std::vector<std::uint8_t> want(static_cast<std::size_t>(c.ow) * c.oh * 3 / 2);
    std::memset(want.data(), 16, static_cast<std::size_t>(c.ow) * c.oh);
    std::memset(want.data() + static_cast<std::size_t>(c.ow) * c.oh, 128,
                want.size() - static_cast<std::size_t>(c.ow) * c.oh);
    std::vector<std::uint8_t> scaled(static_cast<std::size_t>(fw) * fh * 4);
    const std::uint8_t* src = in.data();
    int src_stride = static_cast<int>(c.iw * 4);
    if (fw != static_cast<int>(c.iw) || fh != static_cast<int>(c.ih)) {
      libyuv::ARGBScale(in.data(), src_stride, static_cast<int>(c.iw), static_cast<int>(c.ih), scaled.data(), fw * 4,
                        fw, fh, libyuv::kFilterBilinear);
      src = scaled.data();
      src_stride = fw * 4;
    }
    std::uint8_t* uv = want.data() + static_cast<std::size_t>(c.ow) * c.oh;
    BgraToNv12Reference(src, static_cast<std::size_t>(src_stride),
                        want.data() + static_cast<std::size_t>(top) * c.ow + left, c.ow,
                        uv + static_cast<std::size_t>(top / 2) * c.ow + left, c.ow, fw, fh);
    ASSERT_EQ(out->data.size(), want.size());
    std::size_t first_difference = want.size();
    for (std::size_t i = 0; i < want.size() && first_difference == want.size(); ++i)
      if (out->data[i] != want[i]) first_difference = i;
    EXPECT_EQ(first_difference, want.size())
        << c.iw << "x" << c.ih << " -> " << c.ow << "x" << c.oh << ": first difference at byte " << first_difference;
  }
}

TEST(Converter, Bt709InputGoesThroughTheRgbIntermediate) {
  GraphicsDevice device;
  VideoProcessorConverter conv(&device, {64, 64, 30, 1'000'000, 1}, kColorSpaceStudio601);
  auto src = testing::PatternNv12(&device, 64, 64, 3);
  ASSERT_TRUE(conv.Convert(ViewOf(*src), 64, 64, 64, 64, kColorSpaceStudio601));
  EXPECT_FALSE(conv.used_intermediate());
  auto out = VARO_MUST(conv.Convert(ViewOf(*src), 64, 64, 64, 64, kColorSpaceStudio709));
  EXPECT_TRUE(conv.used_intermediate());
  EXPECT_EQ(out->format, TextureFormat::Nv12);
}

TEST(Converter, OversizeOrEmptyInputFailsWithCaptureSize) {
  GraphicsDevice device;
  VideoProcessorConverter conv(&device, {64, 64, 30, 1'000'000, 1}, kColorSpaceStudio601);
  std::vector<std::uint8_t> px(4);
  for (std::uint32_t w : {0u, 16385u}) {
    ImageView v{TextureFormat::Bgra8, w, 1, w * 4, px.data(), nullptr};
    const auto out = conv.Convert(v, w, 1, 1, 1, 0);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().stage, "capture-size");
    EXPECT_EQ(out.error().detail, "captured window dimensions are invalid");
  }
}

}  // namespace
}  // namespace lumo::capture
