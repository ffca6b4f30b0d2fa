#pragma once
// How a benchmark compares two sides fairly. A CPU ratio only means something when both sides
// delivered the same work; under load one side may deliver far fewer distinct frames than the
// other and then look cheap. Per-frame costs stay comparable, so they are always printed.
#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace varo::bench {

// Two rates count as equal work when they lie within this share of the larger one.
inline constexpr double kEqualWorkTolerance = 0.10;

inline bool equal_work(double a_rate, double b_rate) {
  if (!(a_rate > 0) || !(b_rate > 0)) return false;
  return std::abs(a_rate - b_rate) <= kEqualWorkTolerance * std::max(a_rate, b_rate);
}

// Milliseconds of CPU each distinct frame cost: CPU percent of one core over distinct frames a second.
inline std::optional<double> cpu_ms_per_frame(double cpu_percent, double distinct_fps) {
  if (!(distinct_fps > 0) || !(cpu_percent >= 0)) return std::nullopt;
  return cpu_percent / 100.0 * 1000.0 / distinct_fps;
}

// a's CPU against b's, only when both delivered equal work.
inline std::optional<double> cpu_ratio(double a_cpu_percent, double a_rate, double b_cpu_percent, double b_rate) {
  if (!equal_work(a_rate, b_rate) || !(b_cpu_percent > 0)) return std::nullopt;
  return a_cpu_percent / b_cpu_percent;
}

// a's CPU per distinct frame against b's: comparable whatever the two rates were.
inline std::optional<double> per_frame_ratio(double a_cpu_percent, double a_rate, double b_cpu_percent, double b_rate) {
  const auto a = cpu_ms_per_frame(a_cpu_percent, a_rate), b = cpu_ms_per_frame(b_cpu_percent, b_rate);
  if (!a || !b || !(*b > 0)) return std::nullopt;
  return *a / *b;
}

// The median of per-round figures (of ratios taken within each round, not of each side's own
// median: a round's two sides ran under the same load); none without rounds.
inline std::optional<double> median(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

}  // namespace varo::bench
