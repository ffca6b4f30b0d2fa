#include <gtest/gtest.h>

#include "capture_helper/encode/bgra_nv12.hpp"

#include <cstdint>
#include <vector>

namespace lumo::capture {
namespace {

// A picture with every byte value at every position in the pixel, the undefined fourth
// byte included (it must not show in the result).
std::vector<std::uint8_t> Noise(std::size_t bytes, std::uint32_t seed) {
  std::vector<std::uint8_t> v(bytes);
  for (std::size_t i = 0; i < bytes; ++i) v[i] = static_cast<std::uint8_t>(((i + seed) * 2654435761u) >> 13);
  return v;
}

struct Planes {
  std::vector<std::uint8_t> y, uv;
};

// Planes with guard bytes beyond each row's end: a write past the row shows as a changed guard.
Planes Convert(BgraNv12Path path, const std::vector<std::uint8_t>& bgra, std::size_t stride, int width, int rows,
               std::size_t y_stride, std::size_t uv_stride) {
  Planes p{std::vector<std::uint8_t>(y_stride * rows, 0xA5),
           std::vector<std::uint8_t>(uv_stride * ((rows + 1) / 2), 0x5A)};
  BgraToNv12On(path, bgra.data(), stride, p.y.data(), y_stride, p.uv.data(), uv_stride, width, rows);
  return p;
}

constexpr BgraNv12Path kVectorPaths[] = {BgraNv12Path::Avx2, BgraNv12Path::Avx512};

TEST(BgraToNv12, VectorPathsGiveTheReferenceBytes) {
  struct Case {
    int width, rows;
    std::size_t pad;  // bytes of source row padding
  } cases[] = {
      {16, 2, 0},       // one AVX2 step exactly
      {32, 2, 0},       // one AVX-512 step exactly
      {1920, 1080, 0},  // a full-screen picture
      {1282, 722, 0},   // a tail of two pixels behind the vector steps
      {33, 7, 12},      // odd width and rows, a padded source stride
      {15, 4, 4},       // narrower than one vector step
      {31, 2, 0},       // narrower than one AVX-512 step
      {1, 1, 0},        // a single pixel
      {48, 3, 0},       // an AVX2 step behind an AVX-512 one, then an odd last row
      {63, 4, 8},       // both steps and a scalar tail of 15
      {1366, 768, 4},   // a laptop screen: 42 wide steps, an AVX2 step and a tail of 6
  };
  int ran = 0;
  for (const BgraNv12Path path : kVectorPaths) {
    if (!BgraNv12Runs(path)) continue;
    ++ran;
    for (const auto& c : cases) {
      const std::size_t stride = static_cast<std::size_t>(c.width) * 4 + c.pad;
      const auto bgra = Noise(stride * c.rows, static_cast<std::uint32_t>(c.width * 31 + c.rows));
      const std::size_t y_stride = static_cast<std::size_t>(c.width) + 3;
      const std::size_t uv_stride = static_cast<std::size_t>(c.width + 1) / 2 * 2 + 5;
      const auto want = Convert(BgraNv12Path::Scalar, bgra, stride, c.width, c.rows, y_stride, uv_stride);
      const auto got = Convert(path, bgra, stride, c.width, c.rows, y_stride, uv_stride);
      const int name = static_cast<int>(path);
      EXPECT_EQ(got.y, want.y) << "path " << name << ", " << c.width << "x" << c.rows;
      EXPECT_EQ(got.uv, want.uv) << "path " << name << ", " << c.width << "x" << c.rows;
      // Nothing beyond the rows' ends was written.
      for (int r = 0; r < c.rows; ++r) EXPECT_EQ(got.y[static_cast<std::size_t>(r) * y_stride + c.width], 0xA5);
    }
  }
  if (ran == 0) GTEST_SKIP() << "no vector path on this processor";
}

// The reference itself against the studio-range BT.601 values of known colours, and the
// fourth byte ignored.
TEST(BgraToNv12, KnownColoursInStudioRange) {
  struct Case {
    std::uint8_t b, g, r;
    std::uint8_t y, u, v;
  } cases[] = {
      {0, 0, 0, 16, 128, 128},  {255, 255, 255, 235, 128, 128}, {0, 0, 255, 82, 90, 240},
      {0, 255, 0, 144, 54, 34}, {255, 0, 0, 41, 240, 110},      {128, 128, 128, 126, 128, 128},
  };
  for (const auto& c : cases)
    for (const BgraNv12Path path : {BgraNv12Path::Scalar, BgraNv12Path::Avx2, BgraNv12Path::Avx512}) {
      if (!BgraNv12Runs(path)) continue;
      std::vector<std::uint8_t> bgra(32 * 2 * 4);
      for (std::size_t i = 0; i < bgra.size(); i += 4) {
        bgra[i] = c.b;
        bgra[i + 1] = c.g;
        bgra[i + 2] = c.r;
        bgra[i + 3] = static_cast<std::uint8_t>(i * 7);
      }
      const auto p = Convert(path, bgra, 32 * 4, 32, 2, 32, 32);
      for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(p.y[i], c.y) << int(c.r) << "," << int(c.g) << "," << int(c.b);
      for (std::size_t i = 0; i < 32; i += 2) {
        ASSERT_EQ(p.uv[i], c.u) << int(c.r) << "," << int(c.g) << "," << int(c.b);
        ASSERT_EQ(p.uv[i + 1], c.v) << int(c.r) << "," << int(c.g) << "," << int(c.b);
      }
    }
}

// Chroma is the block's mean: rows first, then columns, each rounded up; a last odd column
// and row use the pixels they have.
TEST(BgraToNv12, ChromaIsTheMeanOfItsBlock) {
  // 3x3 pixels, blue only: 10 20 30 / 40 50 60 / 70 80 90.
  std::vector<std::uint8_t> bgra(3 * 3 * 4, 0);
  for (int i = 0; i < 9; ++i) bgra[static_cast<std::size_t>(i) * 4] = static_cast<std::uint8_t>(10 * (i + 1));
  const auto p = Convert(BgraNv12Path::Scalar, bgra, 12, 3, 3, 3, 4);
  auto u_of = [](int b) { return static_cast<std::uint8_t>((112 * b + 0x8080) >> 8); };
  EXPECT_EQ(p.uv[0], u_of((((10 + 40 + 1) >> 1) + ((20 + 50 + 1) >> 1) + 1) >> 1));  // 2x2
  EXPECT_EQ(p.uv[2], u_of((30 + 60 + 1) >> 1));                                      // last column
  EXPECT_EQ(p.uv[4], u_of(((70 + 80 + 1) >> 1)));                                    // last row
  EXPECT_EQ(p.uv[6], u_of(90));                                                      // the corner
}

}  // namespace
}  // namespace lumo::capture
