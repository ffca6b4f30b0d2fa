#include "platform/nvdrv/timing_map.hpp"

namespace varo::platform::nvdrv {

namespace {
std::uint16_t u16(std::uint64_t v) { return static_cast<std::uint16_t>(v > 0xFFFF ? 0xFFFF : v); }
}  // namespace

Timing to_driver_timing(const x11::ModeTiming& t) {
  Timing d;
  d.h_visible = u16(t.width);
  d.h_front_porch = u16(t.hsync_start - t.width);
  d.h_sync_width = u16(t.hsync_end - t.hsync_start);
  d.h_total = u16(t.htotal);
  d.h_sync_pol = t.hsync_positive ? 0 : 1;
  d.v_visible = u16(t.height);
  d.v_front_porch = u16(t.vsync_start - t.height);
  d.v_sync_width = u16(t.vsync_end - t.vsync_start);
  d.v_total = u16(t.vtotal);
  d.v_sync_pol = t.vsync_positive ? 0 : 1;
  d.pclk = static_cast<std::uint32_t>((t.dot_clock_hz + 5000) / 10000);
  return d;
}

x11::ModeTiming to_mode_timing(const Timing& d) {
  x11::ModeTiming t;
  t.width = d.h_visible;
  t.height = d.v_visible;
  t.hsync_start = std::uint32_t{d.h_visible} + d.h_front_porch;
  t.hsync_end = t.hsync_start + d.h_sync_width;
  t.htotal = d.h_total;
  t.vsync_start = std::uint32_t{d.v_visible} + d.v_front_porch;
  t.vsync_end = t.vsync_start + d.v_sync_width;
  t.vtotal = d.v_total;
  t.dot_clock_hz = std::uint64_t{d.pclk} * 10000;
  t.hsync_positive = d.h_sync_pol == 0;
  t.vsync_positive = d.v_sync_pol == 0;
  return t;
}

}  // namespace varo::platform::nvdrv
