#pragma once
// Stand-in captured pictures for encoder tests.
#include <memory>
#include <random>
#include <vector>

#include "platform/mft/mft.hpp"

namespace varo::platform::mft::test_pictures {

// Picture `k` of a moving diagonal gradient, or noise when `noise` is set.
inline TextureRef picture(const DeviceRef& device, std::uint32_t w, std::uint32_t h, int k, bool noise = false) {
  auto px = std::make_shared<std::vector<std::uint8_t>>(Nv12Texture::packed_size(w, h), 128);
  static std::mt19937 rng(7);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      (*px)[y * w + x] = noise ? static_cast<std::uint8_t>(rng()) : static_cast<std::uint8_t>(x + y + 4 * k);
  return std::make_shared<Nv12Texture>(Nv12Texture{device, w, h, px});
}

}  // namespace varo::platform::mft::test_pictures
