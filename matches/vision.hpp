#pragma once
// The OpenCV work of match recognition: decoding a screenshot, the portrait's SIFT features, and
// the shades of a value shown to the text engine. OpenCV and the nine libraries it brings (LAPACK,
// BLAS, Fortran, TBB …) live in a module beside the program, libvaro-vision.so, loaded with the
// first picture recognised, once: linked into the program they were loaded and relocated at
// every start, before the window could open. A program moved away from the module fails those
// calls with a message naming it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace varo::matches::vision {

// A grey picture, its rows without padding.
struct Grey {
  std::vector<std::uint8_t> pixels;
  int width = 0, height = 0;
};

// A picture file's pixels as blue, green, red.
struct Bgr {
  std::vector<std::uint8_t> pixels;
  std::uint32_t width = 0, height = 0;
};
// The pixels, or none where the reader refuses the bytes, with the reader's own words when it
// has any. PNG files are read by libpng's own simple reader, which keeps its messages to itself
// (through OpenCV, libpng writes "libpng error: …" to standard error); the others by OpenCV.
struct Decoded {
  std::optional<Bgr> picture;
  std::string detail;
};
Result<Decoded> decode(std::string_view bytes);

// SIFT key points of a square RGBA picture and their descriptors; none where OpenCV fails.
struct Features {
  std::vector<std::pair<double, double>> points;
  std::vector<std::array<float, 128>> descriptors;
};
Result<std::optional<Features>> sift(const std::uint8_t* rgba, int side);

// The picture's own shades of a value, dark on white, where its mask has ink or touches it, cut to
// the rows of the figures; `twice` also holds them shown twice, `gap` columns of white apart (a
// lone digit). None when the mask holds no ink. `rgb` is the whole picture; the mask lies at
// (x0, y0) in it.
struct Shades {
  Grey once, twice;
};
Result<std::optional<Shades>> shades_for_reading(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t x0,
                                                 std::uint32_t y0, const std::uint8_t* mask, int mask_width,
                                                 int mask_height, int gap);

// The shades scaled by `scale` (cubic up, area down) with a white margin of `pad` all round.
Result<Grey> scaled_with_margin(const Grey& g, double scale, int pad);

}  // namespace varo::matches::vision
