#pragma once
// Conversion of captured 32-bit BGRX images into packed NV12 frames of a fixed output size, BT.709
// studio range (luma 16..235). On this platform the conversion runs on the CPU: a direct colour pass
// at the captured size, then libswscale when the picture has to be scaled.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/result.hpp"

struct SwsContext;

namespace varo::media::capture::gpu_convert {

// The output size actually produced for a requested one: even, and at least 2.
std::uint32_t even_size(std::uint32_t requested);

// One BGRX image into packed NV12 of the same (even) size; an odd last row or column is dropped.
void bgrx_to_nv12(const std::uint8_t* bgrx, int stride, std::uint32_t width, std::uint32_t height, std::uint8_t* nv12);

class Nv12Converter {
 public:
  static Result<std::unique_ptr<Nv12Converter>> create(std::uint32_t in_width, std::uint32_t in_height,
                                                       std::uint32_t out_width, std::uint32_t out_height,
                                                       std::uint32_t fps);
  ~Nv12Converter();
  Nv12Converter(const Nv12Converter&) = delete;
  Nv12Converter& operator=(const Nv12Converter&) = delete;

  // Converts one image (rows of `stride` bytes, B, G, R, X) of the input size into the packed
  // buffer: out_height rows of luma, then out_height / 2 rows of interleaved U, V; no padding.
  Result<std::span<std::uint8_t>> convert_to_bytes(const std::uint8_t* bgrx, int stride);

  std::span<std::uint8_t> bytes() { return buf_; }
  std::uint32_t input_width() const { return in_w_; }
  std::uint32_t input_height() const { return in_h_; }
  std::uint32_t output_width() const { return out_w_; }
  std::uint32_t output_height() const { return out_h_; }

 private:
  Nv12Converter() = default;
  SwsContext* sws_ = nullptr;  // only when the picture is scaled
  std::uint32_t in_w_ = 0, in_h_ = 0, out_w_ = 0, out_h_ = 0;
  std::uint32_t mid_w_ = 0, mid_h_ = 0;  // the captured size made even
  std::vector<std::uint8_t> mid_;        // NV12 at the captured size, before scaling
  std::vector<std::uint8_t> buf_;
};

}  // namespace varo::media::capture::gpu_convert
