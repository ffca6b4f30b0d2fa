#pragma once
// How a benchmark compares two sides fairly. A CPU ratio only means something when both sides
// delivered the same work; under load one side may deliver far fewer distinct frames than the
// other and then look cheap. Per-frame costs stay comparable, so they are always printed.
#include <algorithm>
#include <cmath>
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

// Access units per encoded picture size (width, height), as a run's records tell them.
using SizeCounts = std::map<std::pair<int, int>, int>;

// Why a run cannot stand for the asked size, empty when it can: an adaptive encoder that scaled some
// of its pictures down did less work than the asked size takes, and its figures set beside a
// reference encoding the full size would flatter it.
inline std::string size_refusal(const SizeCounts& units, int width, int height) {
  int total = 0, asked = 0;
  std::string sizes;
  for (const auto& [size, n] : units) {
    total += n;
    if (size == std::pair{width, height}) asked += n;
    sizes += (sizes.empty() ? "" : ", ") + std::to_string(size.first) + "x" + std::to_string(size.second) + ": " +
             std::to_string(n);
  }
  if (total == 0) return "no access unit was encoded";
  if (asked == total) return {};
  return "scaled down: " + std::to_string(total - asked) + " of " + std::to_string(total) +
         " access units not at " + std::to_string(width) + "x" + std::to_string(height) + " (" + sizes + ")";
}

}  // namespace varo::bench
