#pragma once
// Painting the mouse pointer into packed NV12 frames: luma takes the pointer's colour (BT.709,
// studio range), chroma is blended by how much of each 2×2 block the pointer covers.
#include <cstdint>
#include <span>
#include <vector>

namespace varo::media::capture::pointer_nv12 {

// The screen area under the pointer with the pointer already composited into it: B, G, R, A bytes
// per pixel, rows top to bottom without padding; x, y in source pixels.
struct PointerPatch {
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> pixels;
};

void draw_pointer_nv12(std::span<std::uint8_t> frame, std::uint32_t frame_width, std::uint32_t frame_height,
                       std::uint32_t source_width, std::uint32_t source_height, const PointerPatch& patch);

}  // namespace varo::media::capture::pointer_nv12
