#include "core/testing/tone.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace varo::testing {

double tone_amplitude(const std::vector<std::int16_t>& stereo, double hz) {
  const double w = 2 * std::numbers::pi * hz / 48'000.0, c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (std::size_t i = 0; i < stereo.size(); i += 2) {
    const double s0 = stereo[i] + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const auto n = static_cast<double>((stereo.size() + 1) / 2);
  if (n == 0) return 0;
  return std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - c * s1 * s2)) / n;
}

double strongest_frequency(const std::vector<std::int16_t>& stereo) {
  double best = 0, best_amplitude = -1;
  for (double hz = 300; hz <= 600; hz += 0.5) {
    const double a = tone_amplitude(stereo, hz);
    if (a > best_amplitude) {
      best_amplitude = a;
      best = hz;
    }
  }
  return best;
}

}  // namespace varo::testing
