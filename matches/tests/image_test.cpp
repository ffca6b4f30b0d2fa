#include <gtest/gtest.h>

#include <fmt/format.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "core/error_detail.hpp"
#include "matches/image.hpp"

namespace varo::matches::image {
namespace {

std::string encode(const cv::Mat& bgr, const std::string& ext) {
  std::vector<uchar> out;
  EXPECT_TRUE(cv::imencode(ext, bgr, out));
  return std::string(out.begin(), out.end());
}

// A PNG signature and IHDR declaring a size; no image data follows.
std::string png_declaring(std::uint32_t w, std::uint32_t h) {
  std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (std::uint32_t v : {w, h})
    for (int shift : {24, 16, 8, 0}) s += char((v >> shift) & 0xFF);
  s += std::string("\x08\x02\0\0\0\0\0\0\0", 9);
  return s;
}

TEST(DecodeImage, SizeGate) {
  struct Case {
    int w, h;
    bool accepted;
  } cases[] = {{639, 480, false}, {640, 360, true}, {640, 359, false}, {1920, 1080, true}, {1920, 4321, false}};
  for (const auto& c : cases) {
    auto r = decode_image(encode(cv::Mat(c.h, c.w, CV_8UC3, cv::Scalar(40, 60, 80)), ".png"));
    ASSERT_EQ(r.has_value(), c.accepted) << c.w << "x" << c.h;
    if (!c.accepted) {
      EXPECT_EQ(r.error(), fmt::format("结算截图尺寸 {}×{} 超出支持范围", c.w, c.h));
    }
  }
}

TEST(DecodeImage, LargestAcceptedAndRefusedBeforeDecoding) {
  auto big = decode_image(encode(cv::Mat(4320, 7680, CV_8UC3, cv::Scalar(9, 9, 9)), ".bmp"));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->width, 7680u);
  // Only a header: had the decoder run, it would have failed on the missing data instead.
  EXPECT_EQ(decode_image(png_declaring(7681, 4320)).error(), "结算截图尺寸 7681×4320 超出支持范围");
  EXPECT_EQ(decode_image(png_declaring(30000, 30000)).error(), "结算截图尺寸 30000×30000 超出支持范围");
}

TEST(DecodeImage, FormatsGiveTheSamePixels) {
  cv::Mat bgr(400, 700, CV_8UC3, cv::Scalar(10, 20, 200));  // R 200, G 20, B 10
  for (const char* ext : {".png", ".bmp", ".webp"}) {
    std::vector<int> params;
    if (std::string(ext) == ".webp") params = {cv::IMWRITE_WEBP_QUALITY, 101};
    std::vector<uchar> out;
    ASSERT_TRUE(cv::imencode(ext, cv::Mat(400, 700, CV_8UC3, cv::Scalar(10, 20, 200)), out, params));
    auto r = decode_image(std::string(out.begin(), out.end()));
    ASSERT_TRUE(r.has_value()) << ext << r.error();
    EXPECT_EQ(r->width, 700u);
    EXPECT_EQ(r->pixels[0], 200) << ext;
    EXPECT_EQ(r->pixels[2], 10) << ext;
  }
  auto jpeg = decode_image(encode(bgr, ".jpg"));
  ASSERT_TRUE(jpeg.has_value());
  EXPECT_EQ(jpeg->height, 400u);
}

TEST(DecodeImage, BadInputIsText) {
  std::string bmp = encode(cv::Mat(480, 640, CV_8UC3, cv::Scalar(1, 2, 3)), ".bmp");
  std::string png = encode(cv::Mat(480, 640, CV_8UC3, cv::Scalar(1, 2, 3)), ".png");
  std::string jpeg = encode(cv::Mat(480, 640, CV_8UC3, cv::Scalar(1, 2, 3)), ".jpg");
  std::string bad_crc = png;
  bad_crc[png.find("IDAT") + 6] ^= 0x55;  // a byte of the compressed pixels: the chunk's CRC no longer holds
  const std::string unknown = "解码图像失败：本程序只读 PNG、BMP、JPEG 和 WebP 图片，这个文件不是其中任何一种";
  const std::string empty = "解码图像失败：这个文件是空的（0 字节），里面没有图片";
  const std::string opencv = "解码图像失败：OpenCV 图像读取器读不出这张图片，文件可能已损坏或不完整";
  const std::string libpng = "解码图像失败：libpng 读不出这张 PNG 图片，文件可能已损坏或不完整";
  struct Case {
    std::string bytes;
    std::string sentence;
    bool detail;  // the reader's own words behind the mark
  } cases[] = {
      {"", empty, false},
      {std::string(1, '\0'), unknown, false},
      {"not an image at all, just text", unknown, false},
      {bmp.substr(0, 100), opencv, false},
      {jpeg.substr(0, 200), opencv, false},
      {png_declaring(800, 600), libpng, true},
      {png.substr(0, png.size() / 2), libpng, true},
      {bad_crc, libpng, true},
  };
  for (const auto& c : cases) {
    // libpng's words go into the text, none to standard error.
    testing::internal::CaptureStderr();
    const auto r = decode_image(c.bytes);
    const std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.has_value()) << c.bytes.size();
    EXPECT_EQ(text::without_detail(r.error()), c.sentence) << c.bytes.size();
    EXPECT_EQ(r.error().find(text::kDetailMark) != std::string::npos, c.detail) << r.error();
    if (c.detail) {
      EXPECT_EQ(printed, "") << c.bytes.size();
    }
  }
}

TEST(DecodeImage, HeaderSizesOfEveryFormat) {
  for (const char* ext : {".png", ".bmp", ".jpg", ".webp"}) {
    auto h = read_header(encode(cv::Mat(361, 641, CV_8UC3, cv::Scalar(0, 0, 0)), ext));
    ASSERT_TRUE(h.has_value()) << ext;
    EXPECT_EQ(h->width, 641u) << ext;
    EXPECT_EQ(h->height, 361u) << ext;
  }
}

// Pixels of W × H in one colour with a bar of `rows` rows at top and bottom.
std::vector<std::uint8_t> barred(std::uint32_t W, std::uint32_t H, std::uint32_t rows, std::uint8_t bar_value,
                                 std::uint32_t lit_per_row) {
  std::vector<std::uint8_t> px(std::size_t(W) * H * 3, 90);
  for (std::uint32_t y = 0; y < H; ++y) {
    if (y >= rows && y < H - rows) continue;
    for (std::uint32_t x = 0; x < W; ++x)
      for (int c = 0; c < 3; ++c) px[(std::size_t(y) * W + x) * 3 + c] = x < lit_per_row ? 200 : bar_value;
  }
  return px;
}

TEST(TrimBlackBorder, Table) {
  struct Case {
    std::uint32_t rows;
    std::uint8_t value;
    std::uint32_t lit;  // pixels per bar row that are not black
    Rect expected;
  } cases[] = {
      {140, 0, 0, {0, 140, 1920, 800}},  {140, 7, 0, {0, 140, 1920, 800}},  // 7 still counts as black
      {140, 8, 0, {0, 0, 1920, 1080}},                                      // 8 does not
      {140, 0, 19, {0, 140, 1920, 800}},                                    // 99 % black rows are bars
      {140, 0, 39, {0, 0, 1920, 1080}},                                     // 98 % are not
  };
  for (const auto& c : cases) {
    auto px = barred(1920, 1080, c.rows, c.value, c.lit);
    EXPECT_EQ(trim_black_border(px, 1920, 1080), c.expected) << int(c.value) << " " << c.lit;
  }
  std::vector<std::uint8_t> black(1920 * 1080 * 3, 0);
  EXPECT_EQ(trim_black_border(black, 1920, 1080), (Rect{640, 360, 640, 360}));
  EXPECT_EQ(trim_black_border({1, 2, 3}, 1920, 1080), (Rect{0, 0, 1920, 1080}));
}

TEST(RefRegion, ToPixels) {
  RefRegion r{0.25, 0.5, 0.1, 0.1, 1.0};
  // 16:10: refH = 1200, the band sits 120 rows lower with anchor 1.
  EXPECT_EQ(r.to_pixels(1920, 1200), (PixelRect{480, 660, 672, 768}));
  // 21:9 is plain scaled.
  EXPECT_EQ(r.to_pixels(2560, 1080), (PixelRect{640, 540, 896, 648}));
  // Exactly the threshold aspect counts as 16:9.
  RefRegion top{0, 0.5, 0.1, 0.1, 1.0};
  auto at = top.to_pixels(1552, 900);  // 1552 / 900 = 1.7244…
  EXPECT_EQ(at.y0, 450u);
  // Zero width still yields one column; the far corner stays inside.
  EXPECT_EQ((RefRegion{0.5, 0.5, 0, 0, 0}).to_pixels(1920, 1080), (PixelRect{960, 540, 961, 541}));
  EXPECT_EQ((RefRegion{1.2, 1.2, 0.5, 0.5, 0}).to_pixels(640, 360), (PixelRect{639, 359, 640, 360}));
}

TEST(Binarize, Rules) {
  DecodedImage img;
  img.width = 6;
  img.height = 1;
  img.pixels = {150, 150, 150, 149, 150, 150, 200, 150, 120, 200, 170, 120, 141, 101, 60, 141, 101, 61};
  auto bits = [&](BinarizeRule rule) { return binarize(img, {0, 0, 6, 1}, rule).pixels; };
  EXPECT_EQ(bits(BinarizeRule::Brightness), (std::vector<std::uint8_t>{1, 0, 1, 1, 0, 0}));
  EXPECT_EQ(bits(BinarizeRule::Orange), (std::vector<std::uint8_t>{0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(bits(BinarizeRule::Yellow), (std::vector<std::uint8_t>{0, 0, 0, 1, 1, 0}));
  // A box reaching past the picture is cut to it; one wholly outside gives an empty mask.
  auto cut = binarize(img, {4, 0, 40, 9}, BinarizeRule::Brightness);
  EXPECT_EQ(cut.width, 2u);
  EXPECT_EQ(cut.height, 1u);
  EXPECT_TRUE(binarize(img, {7, 0, 9, 1}, BinarizeRule::Brightness).pixels.empty());
}

}  // namespace
}  // namespace varo::matches::image
