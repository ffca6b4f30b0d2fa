#include "matches/image.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "core/error_detail.hpp"
#include "matches/vision.hpp"

namespace varo::matches::image {

namespace {

// The decoder's refusals say what this build reads pictures with: libpng for PNG, OpenCV's reader
// for the others. The reader's own words follow on the detail line.
constexpr std::string_view kNoDecoder = "本程序只读 PNG、BMP、JPEG 和 WebP 图片，这个文件不是其中任何一种";
constexpr std::string_view kBadImage = "OpenCV 图像读取器读不出这张图片，文件可能已损坏或不完整";
constexpr std::string_view kBadPng = "libpng 读不出这张 PNG 图片，文件可能已损坏或不完整";
constexpr std::string_view kTooLarge = "文件超过 4 GiB";
constexpr std::string_view kEmptyFile = "这个文件是空的（0 字节），里面没有图片";

std::string refusal(std::string_view why) { return fmt::format("{}：{}", kDecodeFailed, why); }

std::uint32_t be16(const unsigned char* p) { return std::uint32_t(p[0]) << 8 | p[1]; }
std::uint32_t be32(const unsigned char* p) { return be16(p) << 16 | be16(p + 2); }
std::uint32_t le16(const unsigned char* p) { return std::uint32_t(p[1]) << 8 | p[0]; }
std::uint32_t le24(const unsigned char* p) { return le16(p) | std::uint32_t(p[2]) << 16; }
std::uint32_t le32(const unsigned char* p) { return le16(p) | le16(p + 2) << 16; }

std::optional<HeaderInfo> png_header(const unsigned char* p, std::size_t n) {
  static const unsigned char sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (n < 24 || std::memcmp(p, sig, 8) != 0 || std::memcmp(p + 12, "IHDR", 4) != 0) return std::nullopt;
  return HeaderInfo{HeaderInfo::Format::Png, be32(p + 16), be32(p + 20)};
}

std::optional<HeaderInfo> bmp_header(const unsigned char* p, std::size_t n) {
  if (n < 26 || p[0] != 'B' || p[1] != 'M') return std::nullopt;
  std::uint32_t dib = le32(p + 14);
  if (dib == 12) return HeaderInfo{HeaderInfo::Format::Bmp, le16(p + 18), le16(p + 20)};
  if (dib < 40) return std::nullopt;
  auto w = static_cast<std::int32_t>(le32(p + 18));
  auto h = static_cast<std::int32_t>(le32(p + 22));  // negative: rows top to bottom
  auto mag = [](std::int32_t v) { return v < 0 ? 0u - static_cast<std::uint32_t>(v) : static_cast<std::uint32_t>(v); };
  return HeaderInfo{HeaderInfo::Format::Bmp, mag(w), mag(h)};
}

std::optional<HeaderInfo> jpeg_header(const unsigned char* p, std::size_t n) {
  if (n < 4 || p[0] != 0xFF || p[1] != 0xD8) return std::nullopt;
  std::size_t i = 2;
  while (i + 1 < n) {
    if (p[i] != 0xFF) return std::nullopt;
    unsigned char marker = p[i + 1];
    if (marker == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    i += 2;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA) return std::nullopt;           // no frame header before the data
    if (i + 2 > n) return std::nullopt;
    std::uint32_t len = be16(p + i);
    if (len < 2) return std::nullopt;
    bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      if (len < 7 || i + 7 > n) return std::nullopt;
      return HeaderInfo{HeaderInfo::Format::Jpeg, be16(p + i + 5), be16(p + i + 3)};
    }
    i += len;
  }
  return std::nullopt;
}

std::optional<HeaderInfo> webp_header(const unsigned char* p, std::size_t n) {
  if (n < 30 || std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WEBP", 4) != 0) return std::nullopt;
  if (std::memcmp(p + 12, "VP8 ", 4) == 0) {
    if (p[23] != 0x9D || p[24] != 0x01 || p[25] != 0x2A) return std::nullopt;
    return HeaderInfo{HeaderInfo::Format::Webp, le16(p + 26) & 0x3FFF, le16(p + 28) & 0x3FFF};
  }
  if (std::memcmp(p + 12, "VP8L", 4) == 0) {
    if (p[20] != 0x2F) return std::nullopt;
    std::uint32_t bits = le32(p + 21);
    return HeaderInfo{HeaderInfo::Format::Webp, (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1};
  }
  if (std::memcmp(p + 12, "VP8X", 4) == 0)
    return HeaderInfo{HeaderInfo::Format::Webp, le24(p + 24) + 1, le24(p + 27) + 1};
  return std::nullopt;
}

bool near_black(const std::uint8_t* px) { return px[0] <= 7 && px[1] <= 7 && px[2] <= 7; }

}  // namespace

std::optional<HeaderInfo> read_header(std::string_view bytes) {
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  if (auto h = png_header(p, n)) return h;
  if (auto h = bmp_header(p, n)) return h;
  if (auto h = jpeg_header(p, n)) return h;
  return webp_header(p, n);
}

bool size_supported(std::uint64_t width, std::uint64_t height) {
  return width >= 640 && width <= 7680 && height >= 360 && height <= 4320;
}

Result<DecodedImage> decode_image(std::string_view bytes) {
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) return fail(refusal(kTooLarge));
  if (bytes.empty()) return fail(refusal(kEmptyFile));
  auto header = read_header(bytes);
  if (!header) return fail(refusal(kNoDecoder));
  // The gate stands before the decoder: a few kilobytes can declare a picture of gigabytes.
  if (!size_supported(header->width, header->height))
    return fail(fmt::format("结算截图尺寸 {}×{} 超出支持范围", header->width, header->height));
  // OpenCV's picture codecs bring some ninety libraries of their own (GDAL and the formats it
  // reads): they come with the vision module, loaded with the first screenshot.
  auto decoded = vision::decode(bytes);
  if (!decoded) return fail(fmt::format("{}：{}", kDecodeFailed, decoded.error()));
  if (!decoded->picture) {
    const bool png = header->format == HeaderInfo::Format::Png;
    return fail(text::with_detail(refusal(png ? kBadPng : kBadImage), decoded->detail));
  }
  auto& picture = *decoded->picture;
  const std::uint32_t width = picture.width, height = picture.height;
  if (width != header->width || height != header->height) {
    if (!size_supported(width, height)) return fail(fmt::format("结算截图尺寸 {}×{} 超出支持范围", width, height));
  }
  DecodedImage img;
  img.width = width;
  img.height = height;
  img.pixels = std::move(picture.pixels);
  if (img.pixels.empty()) return fail(std::string(kEmptyBuffer));
  for (std::size_t i = 0; i + 2 < img.pixels.size(); i += 3)
    std::swap(img.pixels[i], img.pixels[i + 2]);  // B, G, R → R, G, B
  img.content = trim_black_border(img.pixels, width, height);
  return img;
}

Rect trim_black_border(const std::vector<std::uint8_t>& pixels, std::uint32_t W, std::uint32_t H) {
  Rect whole{0, 0, W, H};
  if (pixels.size() / 3 < std::uint64_t(W) * H) return whole;
  auto px = [&](std::uint32_t x, std::uint32_t y) { return pixels.data() + (std::size_t(y) * W + x) * 3; };
  auto border_column = [&](std::uint32_t x) {
    std::uint64_t black = 0;
    for (std::uint32_t y = 0; y < H; ++y) black += near_black(px(x, y));
    return black * 100 >= std::uint64_t(H) * 99;
  };
  auto border_row = [&](std::uint32_t y) {
    std::uint64_t black = 0;
    for (std::uint32_t x = 0; x < W; ++x) black += near_black(px(x, y));
    return black * 100 >= std::uint64_t(W) * 99;
  };
  std::uint32_t left = 0, right = 0, top = 0, bottom = 0;
  while (left < W / 3 && border_column(left)) ++left;
  while (right < W / 3 && border_column(W - 1 - right)) ++right;
  while (top < H / 3 && border_row(top)) ++top;
  while (bottom < H / 3 && border_row(H - 1 - bottom)) ++bottom;
  if (W > right + left && H > bottom + top) return Rect{left, top, W - right - left, H - bottom - top};
  return whole;
}

std::uint32_t round_u32(double v) {
  if (!(v > 0)) return 0;
  double r = std::round(v);
  if (r >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

PixelRect RefRegion::to_pixels(std::uint32_t W, std::uint32_t H) const {
  double Wd = W, Hd = H;
  double aspect = Wd / std::max(Hd, 1.0);
  double refH = aspect < 1.7244444444444442 ? 1920.0 / aspect : 1080.0;
  std::uint32_t x0 = std::min(round_u32((1920.0 * x) * (Wd / 1920.0)), W - 1);
  std::uint32_t y0 = std::min(round_u32((1080.0 * y + (refH - 1080.0) * anchor) * (Hd / refH)), H - 1);
  std::uint32_t x1 = std::clamp(round_u32((Wd / 1920.0) * ((x + w) * 1920.0)), x0 + 1, W);
  std::uint32_t y1 = std::clamp(round_u32(((y + h) * 1080.0 + (refH - 1080.0) * anchor) * (Hd / refH)), y0 + 1, H);
  return {x0, y0, x1, y1};
}

BinaryMask binarize(const DecodedImage& image, PixelRect r, BinarizeRule rule) {
  BinaryMask mask;
  r.x1 = std::min(r.x1, image.width);
  r.y1 = std::min(r.y1, image.height);
  if (r.x0 >= r.x1 || r.y0 >= r.y1 || image.pixels.size() / 3 < std::uint64_t(image.width) * image.height) return mask;
  mask.width = r.x1 - r.x0;
  mask.height = r.y1 - r.y0;
  mask.pixels.reserve(std::size_t(mask.width) * mask.height);
  for (std::uint32_t y = r.y0; y < r.y1; ++y) {
    const std::uint8_t* row = image.pixels.data() + (std::size_t(y) * image.width + r.x0) * 3;
    for (std::uint32_t x = r.x0; x < r.x1; ++x, row += 3) {
      int R = row[0], G = row[1], B = row[2];
      bool on = false;
      switch (rule) {
        case BinarizeRule::Brightness: on = 77 * R + 150 * G + 29 * B > 38399; break;
        case BinarizeRule::Dim: on = 77 * R + 150 * G + 29 * B > kDimBrightness * 256; break;
        case BinarizeRule::Orange: on = R > 150 && R - B >= 61 && G - B >= 21 && R - G >= 41; break;
        case BinarizeRule::Yellow: on = R >= 141 && G >= 101 && R - B >= 61 && G - B >= 41; break;
      }
      mask.pixels.push_back(on ? 1 : 0);
    }
  }
  return mask;
}

}  // namespace varo::matches::image
