#pragma once
// Digital vibrance as a colour matrix: a level from -100 (grey) through 0 (unchanged) to 100
// (colours twice as far from grey), keeping each pixel's brightness (Rec. 709 luma).
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/x11/outputs.hpp"

namespace varo::platform::nvdrv {

inline constexpr std::int32_t kMinVibrance = -100, kMaxVibrance = 100, kDefaultVibrance = 0;

inline x11::ColourMatrix saturation_matrix(std::int32_t level) {
  constexpr double kLuma[3] = {0.2126, 0.7152, 0.0722};
  const double s = 1 + level / 100.0;
  x11::ColourMatrix m{};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) m[static_cast<std::size_t>(r * 3 + c)] = (1 - s) * kLuma[c] + (r == c ? s : 0.0);
  return m;
}

// The level a matrix stands for (read from its first entry); a matrix some other program laid is
// read as the nearest level.
inline std::int32_t level_of_matrix(const x11::ColourMatrix& m) {
  const double s = (m[0] - 0.2126) / (1 - 0.2126);
  return std::clamp(static_cast<std::int32_t>(std::lround((s - 1) * 100)), kMinVibrance, kMaxVibrance);
}

}  // namespace varo::platform::nvdrv
