#pragma once
// How a benchmark compares two sides fairly. A CPU ratio only means something when both sides
// delivered the same work; under load one side may deliver far fewer distinct frames than the
// other and then look cheap. Per-frame costs stay comparable, so they are always printed.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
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

// The median of the rounds that gave a figure (a refused or failed round gives none): a ratio over
// rounds is the median of each round's own ratio, so one side's quiet round never meets the other
// side's loaded one.
inline std::optional<double> median_of_rounds(const std::vector<std::optional<double>>& rounds) {
  std::vector<double> got;
  for (const auto& r : rounds)
    if (r) got.push_back(*r);
  if (got.empty()) return std::nullopt;
  std::sort(got.begin(), got.end());
  const std::size_t n = got.size();
  return n % 2 ? got[n / 2] : (got[n / 2 - 1] + got[n / 2]) / 2;
}

// Why a run of an encoder that may scale down under load cannot stand for the asked size: some of
// its access units (counted per picture size) are smaller. None when every one is at the asked size.
inline std::optional<std::string> scaled_down(const std::map<std::pair<int, int>, int>& units_per_size, int width,
                                              int height) {
  int total = 0, smaller = 0;
  std::string sizes;
  for (const auto& [size, n] : units_per_size) {
    total += n;
    if (size == std::pair{width, height}) continue;
    smaller += n;
    sizes += (sizes.empty() ? "" : ", ") + std::to_string(size.first) + "x" + std::to_string(size.second);
  }
  if (!smaller) return std::nullopt;
  return std::to_string(smaller) + " of " + std::to_string(total) + " pictures encoded at " + sizes + ", not " +
         std::to_string(width) + "x" + std::to_string(height);
}

// Sides measured in a fixed order give the later one a warmer cache and the busy moments of a
// shared machine alike; the order turns round every round instead: the i-th side to run in a
// round of n sides.
inline std::size_t side_in_round(std::size_t round, std::size_t i, std::size_t n) {
  return round % 2 == 0 ? i : n - 1 - i;
}

// The median of a side's per-round ratios to its reference. The median of each side taken apart
// pairs figures from different rounds (one quiet, one busy) and can say 1.16x where every round
// said 1.5x. A round without both figures leaves the whole set without one.
inline std::optional<double> median_of_ratios(const std::vector<std::optional<double>>& a,
                                              const std::vector<std::optional<double>>& b) {
  if (a.empty() || a.size() != b.size()) return std::nullopt;
  std::vector<std::optional<double>> r;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a[i] || !b[i] || !(*a[i] >= 0) || !(*b[i] > 0)) return std::nullopt;
    r.push_back(*a[i] / *b[i]);
  }
  return median_of_rounds(r);
}

}  // namespace varo::bench
