#pragma once
// RandR outputs, their modes and CRTC settings, and the colour matrix (CTM) a KMS driver offers on
// an output. A mode a client creates belongs to that client's connection: the server removes it
// (and puts back a CRTC that showed it) when the connection closes.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/x11/connection.hpp"
#include "platform/x11/cvt.hpp"

namespace varo::platform::x11 {

struct OutputInfo {
  std::uint32_t id = 0;
  std::string name;
  bool connected = false;
  std::uint32_t crtc = 0;  // 0 when no CRTC drives it
  std::vector<std::uint32_t> modes;
};
Result<std::vector<OutputInfo>> list_outputs(Connection& c);

struct ModeInfo {
  std::uint32_t id = 0;
  std::string name;
  ModeTiming timing;
};
Result<std::vector<ModeInfo>> list_modes(Connection& c);

Result<std::uint32_t> create_mode(Connection& c, const std::string& name, const ModeTiming& t);
Status destroy_mode(Connection& c, std::uint32_t mode);
Status add_output_mode(Connection& c, std::uint32_t output, std::uint32_t mode);
Status delete_output_mode(Connection& c, std::uint32_t output, std::uint32_t mode);

struct CrtcConfig {
  std::uint32_t crtc = 0, mode = 0;
  std::int16_t x = 0, y = 0;
  std::uint16_t rotation = 1;
  std::vector<std::uint32_t> outputs;
};
Result<CrtcConfig> crtc_config(Connection& c, std::uint32_t crtc);
// Sets the CRTC; fails with the server's refusal (a mode the output cannot show, a stale time).
Status set_crtc_config(Connection& c, const CrtcConfig& config);

// The output's "CTM" property: nine S31.32 sign-magnitude entries, row-major; none when the
// driver does not offer one.
using ColourMatrix = std::array<double, 9>;
std::optional<ColourMatrix> output_ctm(Connection& c, std::uint32_t output);
Status set_output_ctm(Connection& c, std::uint32_t output, const ColourMatrix& m);
// The property's wire form and back (exposed for tests).
std::array<std::uint32_t, 18> ctm_to_wire(const ColourMatrix& m);
ColourMatrix ctm_from_wire(const std::array<std::uint32_t, 18>& w);

}  // namespace varo::platform::x11
