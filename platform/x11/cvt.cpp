#include "platform/x11/cvt.hpp"

#include <cmath>

namespace varo::platform::x11 {

namespace {

// The rule's constants (reduced blanking, version 1).
constexpr double kMinVBlankUs = 460.0;
constexpr std::uint32_t kHBlank = 160, kHSync = 32, kHFrontPorch = 48;
constexpr std::uint32_t kVFrontPorch = 3, kMinVBackPorch = 6;
constexpr double kClockStepMhz = 0.25;
constexpr std::uint32_t kCell = 8;

// The vertical sync width encodes the aspect ratio.
std::uint32_t vsync_lines(std::uint32_t w, std::uint32_t h) {
  auto is = [&](std::uint32_t a, std::uint32_t b) { return w * b == h * a; };
  if (is(4, 3)) return 4;
  if (is(16, 9)) return 5;
  if (is(16, 10)) return 6;
  if (is(5, 4) || is(15, 9)) return 7;
  return 10;
}

}  // namespace

Result<ModeTiming> cvt_rb_timing(std::uint32_t width, std::uint32_t height, double refresh_hz) {
  if (width < kCell || height == 0 || !(refresh_hz > 0) || !std::isfinite(refresh_hz))
    return fail("该分辨率或刷新率无法生成时序");
  const std::uint32_t h_active = width / kCell * kCell;
  const double frame_us = 1e6 / refresh_hz;
  const double h_period_est = (frame_us - kMinVBlankUs) / height;
  if (!(h_period_est > 0)) return fail("该刷新率过高，无法生成时序");
  const std::uint32_t vsync = vsync_lines(width, height);
  const auto vbi_lines = static_cast<std::uint32_t>(std::floor(kMinVBlankUs / h_period_est)) + 1;
  const std::uint32_t min_vbi = kVFrontPorch + vsync + kMinVBackPorch;
  const std::uint32_t act_vbi = vbi_lines < min_vbi ? min_vbi : vbi_lines;
  ModeTiming t;
  t.width = h_active;
  t.height = height;
  t.htotal = h_active + kHBlank;
  t.hsync_start = h_active + kHFrontPorch;
  t.hsync_end = t.hsync_start + kHSync;
  t.vtotal = height + act_vbi;
  t.vsync_start = height + kVFrontPorch;
  t.vsync_end = t.vsync_start + vsync;
  const double mhz = kClockStepMhz * std::floor(refresh_hz * t.vtotal * t.htotal / 1e6 / kClockStepMhz);
  t.dot_clock_hz = static_cast<std::uint64_t>(std::llround(mhz * 1e6));
  t.hsync_positive = true;
  t.vsync_positive = false;
  if (t.dot_clock_hz == 0) return fail("该刷新率过低，无法生成时序");
  return t;
}

std::uint32_t timing_refresh_hz(const ModeTiming& t) {
  const std::uint64_t total = static_cast<std::uint64_t>(t.htotal) * t.vtotal;
  if (total == 0) return 0;
  return static_cast<std::uint32_t>((t.dot_clock_hz + total / 2) / total);
}

}  // namespace varo::platform::x11
