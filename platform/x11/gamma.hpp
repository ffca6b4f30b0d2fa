#pragma once
// Gamma ramps of the displays (RandR CRTC gamma). A display is a RandR output driven by an active
// CRTC, named as RandR names the output; its ramp is its CRTC's. Callers think in 256 entries per
// channel; each CRTC's own table size is met by resampling.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/x11/connection.hpp"

namespace varo::platform::x11 {

// 256 red, 256 green, 256 blue entries.
using Ramp256 = std::array<std::uint16_t, 768>;

struct GammaDisplay {
  std::string name;  // the output's name ("DP-1"; Xvfb: "screen")
  std::uint32_t output = 0;
  std::uint32_t crtc = 0;
  std::int32_t x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  bool primary = false;  // the RandR primary output, else the CRTC at 0,0 when none is primary
  std::uint32_t gamma_size = 0;
};

// Active outputs, the primary first, then in the server's output order.
Result<std::vector<GammaDisplay>> gamma_displays(Connection& c);

// A 256-entry channel stretched or squeezed to `size` entries (linear interpolation; 256 is a
// plain copy, so a ramp read back from a 256-entry CRTC is exactly what was written).
std::vector<std::uint16_t> resample_channel(const std::uint16_t* channel256, std::uint32_t size);
// `size` entries back to 256.
std::array<std::uint16_t, 256> channel_to_256(const std::vector<std::uint16_t>& channel);
// The three channels for a CRTC of `size` entries; fails for a size of 0 (no gamma table).
Result<std::array<std::vector<std::uint16_t>, 3>> ramp_for_size(const Ramp256& ramp, std::uint32_t size);

// The CRTC's ramp as 256 entries per channel.
Result<Ramp256> read_crtc_ramp(Connection& c, std::uint32_t crtc);
// Writes the ramp (resampled to the CRTC's size) and waits for the server's answer.
Status write_crtc_ramp(Connection& c, std::uint32_t crtc, const Ramp256& ramp);

// The highest refresh rate of the modes each active output offers (at least `floor_hz`; 0 when
// none does), in the order of gamma_displays.
std::vector<std::uint32_t> max_refresh_by_display(Connection& c, std::uint32_t floor_hz);

}  // namespace varo::platform::x11
