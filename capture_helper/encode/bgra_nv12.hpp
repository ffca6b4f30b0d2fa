#pragma once
// B8G8R8X8 pixels to NV12 in BT.601 studio range, in one pass over the source: every pixel is
// loaded once and gives its luma and its share of the chroma of its 2x2 block. The fourth byte
// of a pixel is never read into the result (X11 leaves it undefined).
//
//   Y = (25 B + 129 G + 66 R + 0x1080) >> 8
//   a = the 2x2 block's mean per channel, rounded up at each step: rows first, then columns
//   U = (112 a.B - 74 a.G - 38 a.R + 0x8080) >> 8,  V = (112 a.R - 94 a.G - 18 a.B + 0x8080) >> 8
// A last odd column or row takes the mean of the pixels the block has.

#include <cstddef>
#include <cstdint>

namespace lumo::capture {

// The ways the conversion can run; every one gives the same bytes as `Scalar`.
enum class BgraNv12Path { Scalar, Avx2, Avx512 };

// `rows` rows of `width` pixels; chroma rows go to `uv` for every pair of rows (and for a last
// odd row). The widest vector path the processor has is taken (`BgraNv12Best`).
void BgraToNv12(const std::uint8_t* bgra, std::size_t bgra_stride, std::uint8_t* y, std::size_t y_stride,
                std::uint8_t* uv, std::size_t uv_stride, int width, int rows);

// The scalar form, the definition the vector path is held to.
void BgraToNv12Reference(const std::uint8_t* bgra, std::size_t bgra_stride, std::uint8_t* y, std::size_t y_stride,
                         std::uint8_t* uv, std::size_t uv_stride, int width, int rows);

// The same through a given path; one the processor lacks (`BgraNv12Runs`) runs as `Scalar`.
void BgraToNv12On(BgraNv12Path path, const std::uint8_t* bgra, std::size_t bgra_stride, std::uint8_t* y,
                  std::size_t y_stride, std::uint8_t* uv, std::size_t uv_stride, int width, int rows);

bool BgraNv12Runs(BgraNv12Path path);
// The path BgraToNv12 takes on this processor.
BgraNv12Path BgraNv12Best();

// Whether BgraToNv12 runs a vector path on this processor.
bool BgraToNv12Vectorised();

}  // namespace lumo::capture
