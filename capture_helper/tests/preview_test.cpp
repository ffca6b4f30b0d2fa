#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstring>

#include "capture_helper/preview.hpp"

namespace lumo::capture {
namespace {

std::uint32_t Le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

FrameImage Solid(std::uint32_t w, std::uint32_t h, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
  FrameImage f = FrameImage::Bgra(w, h);
  for (std::size_t i = 0; i < f.pixels.size(); i += 4) {
    f.pixels[i] = b;
    f.pixels[i + 1] = g;
    f.pixels[i + 2] = r;
    f.pixels[i + 3] = 255;
  }
  return f;
}

const std::uint8_t* Pixel(const std::vector<std::uint8_t>& bmp, std::uint32_t w, std::uint32_t x, std::uint32_t y) {
  return &bmp[kBitmapHeaderSize + static_cast<std::size_t>(y) * BitmapRowStride(w) + x * 3];
}

TEST(PreviewBitmap, HeaderAndRowPadding) {
  std::vector<std::uint8_t> bmp;
  ASSERT_EQ(RenderPreviewBitmapFromImage(Solid(10, 10, 1, 2, 3), 321, 180, bmp), 0);
  EXPECT_EQ(BitmapRowStride(321), 964u);
  ASSERT_EQ(bmp.size(), 54u + 964u * 180u);
  EXPECT_EQ(bmp[0], 'B');
  EXPECT_EQ(bmp[1], 'M');
  EXPECT_EQ(Le32(bmp, 2), 54u + 964u * 180u);
  EXPECT_EQ(Le32(bmp, 10), 54u);
  EXPECT_EQ(Le32(bmp, 14), 40u);
  EXPECT_EQ(Le32(bmp, 18), 321u);
  EXPECT_EQ(static_cast<std::int32_t>(Le32(bmp, 22)), -180);
  EXPECT_EQ(bmp[26] | (bmp[27] << 8), 1);
  EXPECT_EQ(bmp[28] | (bmp[29] << 8), 24);
  EXPECT_EQ(Le32(bmp, 30), 0u);
  EXPECT_EQ(Le32(bmp, 34), 964u * 180u);
  EXPECT_EQ(bmp[54 + 963], 0);  // the padding byte of row 0
}

TEST(PreviewBitmap, LetterboxesIntoTheCentre) {
  std::vector<std::uint8_t> bmp;
  // 1600 x 900 fills 320 x 180.
  ASSERT_EQ(RenderPreviewBitmapFromImage(Solid(1600, 900, 200, 100, 50), 320, 180, bmp), 0);
  EXPECT_EQ(Pixel(bmp, 320, 0, 0)[0], 200);
  EXPECT_EQ(Pixel(bmp, 320, 319, 179)[2], 50);
  // 900 x 1600: a centred strip 101 pixels wide starting at 109.
  ASSERT_EQ(RenderPreviewBitmapFromImage(Solid(900, 1600, 200, 100, 50), 320, 180, bmp), 0);
  EXPECT_EQ(Pixel(bmp, 320, 108, 90)[0], 0);
  EXPECT_EQ(Pixel(bmp, 320, 109, 90)[0], 200);
  EXPECT_EQ(Pixel(bmp, 320, 209, 90)[0], 200);
  EXPECT_EQ(Pixel(bmp, 320, 210, 90)[0], 0);
}

TEST(PreviewBitmap, AveragesWhenShrinking) {
  FrameImage f = Solid(4, 2, 0, 0, 0);
  for (std::uint32_t y = 0; y < 2; ++y)
    for (std::uint32_t x = 0; x < 4; x += 2)
      std::memset(&f.pixels[y * f.stride + x * 4], 255, 3);  // every other column white
  std::vector<std::uint8_t> bmp;
  ASSERT_EQ(RenderPreviewBitmapFromImage(f, 2, 1, bmp), 0);
  EXPECT_NEAR(Pixel(bmp, 2, 0, 0)[1], 128, 1);
}

TEST(PreviewBitmap, ASourceOfTheTargetSizeIsCopiedExactly) {
  for (auto [w, h] : {std::pair{64u, 36u}, {37u, 21u}, {1920u, 1080u}}) {
    FrameImage f = FrameImage::Bgra(w, h);
    std::uint32_t v = 12345;
    for (auto& byte : f.pixels) byte = static_cast<std::uint8_t>((v = v * 1103515245u + 12345u) >> 16);
    std::vector<std::uint8_t> bmp;
    ASSERT_EQ(RenderPreviewBitmapFromImage(f, w, h, bmp), 0);
    ASSERT_EQ(bmp.size(), kBitmapHeaderSize + std::size_t(BitmapRowStride(w)) * h);
    bool same = true;
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x)
        same &= std::memcmp(Pixel(bmp, w, x, y), &f.pixels[y * f.stride + x * 4], 3) == 0;
    EXPECT_TRUE(same) << w << "x" << h;
    if (BitmapRowStride(w) > 3 * w) {
      EXPECT_EQ(bmp[kBitmapHeaderSize + 3 * w], 0);  // row padding stays zero
    }
  }
}

TEST(PreviewBitmap, RefusesBadInput) {
  std::vector<std::uint8_t> bmp;
  const FrameImage f = Solid(4, 4, 1, 1, 1);
  EXPECT_EQ(RenderPreviewBitmapFromPixels(nullptr, 4, 4, 16, 10, 10, bmp), kEInvalidArg);
  EXPECT_EQ(RenderPreviewBitmapFromPixels(f.pixels.data(), 4, 4, 15, 10, 10, bmp), kEInvalidArg);
  EXPECT_EQ(RenderPreviewBitmapFromPixels(f.pixels.data(), 4, 4, 16, 0, 10, bmp), kEInvalidArg);
}

TEST(PreviewBitmap, VisibleContentLooksAtEverySixteenthByte) {
  std::vector<std::uint8_t> bmp;
  ASSERT_EQ(RenderPreviewBitmapFromImage(Solid(8, 8, 8, 8, 8), 64, 36, bmp), 0);
  EXPECT_FALSE(HasVisibleContent(bmp));
  bmp[54 + 16 * 5 + 1] = 9;
  EXPECT_TRUE(HasVisibleContent(bmp));
  bmp[54 + 16 * 5 + 1] = 0;
  bmp[54 + 16 * 5 + 3] = 200;  // not sampled
  EXPECT_FALSE(HasVisibleContent(bmp));
}

TEST(PreviewJpeg, EncodesTheBitmapPixels) {
  std::vector<std::uint8_t> bmp, jpeg;
  ASSERT_EQ(RenderPreviewBitmapFromImage(Solid(64, 36, 30, 160, 220), 321, 181, bmp), 0);
  ASSERT_EQ(EncodePreviewJpeg(bmp.data() + kBitmapHeaderSize, 321, 181, jpeg), 0);
  ASSERT_GT(jpeg.size(), 100u);
  tjhandle d = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  ASSERT_EQ(tjDecompressHeader3(d, jpeg.data(), jpeg.size(), &w, &h, &sub, &cs), 0);
  EXPECT_EQ(w, 321);
  EXPECT_EQ(h, 181);
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
  ASSERT_EQ(tjDecompress2(d, jpeg.data(), jpeg.size(), rgb.data(), w, 0, h, TJPF_BGR, 0), 0);
  tjDestroy(d);
  const std::size_t centre = (90 * 321 + 160) * 3;
  EXPECT_NEAR(rgb[centre], 30, 6);
  EXPECT_NEAR(rgb[centre + 1], 160, 6);
  EXPECT_NEAR(rgb[centre + 2], 220, 6);
}

TEST(PreviewPlaceholder, IconOrSquareCentredOnBlack) {
  std::vector<std::uint8_t> bmp;
  ASSERT_EQ(RenderPlaceholderFromIcon(nullptr, 320, 180, bmp), 0);
  // A square of side 60 centred: white inside, black border, black around.
  EXPECT_EQ(Pixel(bmp, 320, 160, 90)[0], 255);
  EXPECT_EQ(Pixel(bmp, 320, 130, 90)[0], 0);  // border column
  EXPECT_EQ(Pixel(bmp, 320, 131, 90)[0], 255);
  EXPECT_EQ(Pixel(bmp, 320, 10, 10)[0], 0);
  const FrameImage icon = Solid(16, 16, 0, 0, 255);
  ASSERT_EQ(RenderPlaceholderFromIcon(&icon, 320, 180, bmp), 0);
  // Side max(16, 180*96/180) = 96, centred: columns 112..207.
  EXPECT_EQ(Pixel(bmp, 320, 112, 90)[2], 255);
  EXPECT_EQ(Pixel(bmp, 320, 111, 90)[2], 0);
  EXPECT_EQ(Pixel(bmp, 320, 207, 42)[2], 255);
  EXPECT_EQ(Pixel(bmp, 320, 208, 90)[2], 0);
}

}  // namespace
}  // namespace lumo::capture
