#pragma once
// Display timings by the VESA Coordinated Video Timings rule, reduced blanking (version 1): what a
// flat panel takes for a mode it does not list. Pure arithmetic, no server involved.
#include <cstdint>

#include "core/result.hpp"

namespace varo::platform::x11 {

struct ModeTiming {
  std::uint32_t width = 0, height = 0;
  std::uint32_t hsync_start = 0, hsync_end = 0, htotal = 0;
  std::uint32_t vsync_start = 0, vsync_end = 0, vtotal = 0;
  std::uint64_t dot_clock_hz = 0;
  bool hsync_positive = true, vsync_positive = false;
  bool operator==(const ModeTiming&) const = default;
};

// The reduced-blanking timing for width x height at `refresh_hz`; fails for sizes or rates no
// timing exists for (0, or a frame period shorter than the blanking it needs).
Result<ModeTiming> cvt_rb_timing(std::uint32_t width, std::uint32_t height, double refresh_hz);

// The refresh rate of a timing rounded to whole hertz (halves up); 0 when it has no totals.
std::uint32_t timing_refresh_hz(const ModeTiming& t);

}  // namespace varo::platform::x11
