#pragma once
// The image layer of match recognition: screenshot bytes to R, G, B pixels (with the picture's
// size checked before anything is decoded), black-border trimming, regions of the 1920 × 1080
// reference frame mapped to pixels, and the pixel rules that turn a box into a mask.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace varo::matches::image {

inline constexpr std::string_view kDecodeFailed = "解码图像失败";
inline constexpr std::string_view kEmptyBuffer = "图像缓冲区为空";

struct Rect {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// One decoded screenshot: 3 bytes a pixel (R, G, B), rows top to bottom without padding.
struct DecodedImage {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0, height = 0;
  Rect content;  // what is left after near-black borders are trimmed
};

// x1, y1 exclusive.
struct PixelRect {
  std::uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool operator==(const PixelRect&) const = default;
};

// A region of the 1920 × 1080 reference frame as fractions; anchor places the 1080-row band in a
// frame taller than 16:9 (0 top, 0.5 centre, 1 bottom).
struct RefRegion {
  double x = 0, y = 0, w = 0, h = 0, anchor = 0;
  // Requires width ≥ 1 and height ≥ 1.
  PixelRect to_pixels(std::uint32_t width, std::uint32_t height) const;
};

// 1 = white, 0 = black, row-major.
struct BinaryMask {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0, height = 0;
};

// `Dim`: white ink at a lower brightness than `Brightness` takes, for a thin face's strokes whose
// shades never reach its threshold.
enum class BinarizeRule { Brightness = 0, Orange = 1, Yellow = 2, Dim = 3 };
// The brightness (0 … 255) above which `Dim` takes a pixel for ink.
inline constexpr int kDimBrightness = 100;

// What a file's header says about the picture, read without decoding it.
struct HeaderInfo {
  enum class Format { Png, Bmp, Jpeg, Webp } format;
  std::uint32_t width = 0, height = 0;
};
// None when the bytes are not a PNG, BMP, JPEG or WebP file whose header gives its size.
std::optional<HeaderInfo> read_header(std::string_view bytes);

// The size accepted for a screenshot: 640 … 7680 wide, 360 … 4320 high.
bool size_supported(std::uint64_t width, std::uint64_t height);

// Decodes PNG, BMP, JPEG or WebP. The size from the header is checked first, so a small file that
// declares a huge picture is refused before any pixel memory is taken.
Result<DecodedImage> decode_image(std::string_view bytes);

// The content rectangle after near-black borders (R, G, B all ≤ 7 over ≥ 99 % of a row or column,
// at most a third from each side) are cut off; the whole image when fewer than 3·W·H bytes.
Rect trim_black_border(const std::vector<std::uint8_t>& pixels, std::uint32_t width, std::uint32_t height);

// The mask of `rect` under `rule`. Parts of the rectangle outside the image are cut off first (an
// empty mask when nothing is left).
BinaryMask binarize(const DecodedImage& image, PixelRect rect, BinarizeRule rule);

// Half away from zero, negative results as 0, and values past 2^32 - 1 held there.
std::uint32_t round_u32(double v);

}  // namespace varo::matches::image
