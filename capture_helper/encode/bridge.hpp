#pragma once
// The few helper-wide types the encoding libraries share with the rest of lumo-capture:
// the failure exception and the video profile. When the helper's own definitions are in
// the tree they are used; until then this library carries identical ones so it builds and
// tests on its own. Whoever includes this header sees the same choice.

#include <cstdint>
#include <stdexcept>
#include <string>

#if __has_include("capture_helper/gate_failure.hpp") && __has_include("capture_helper/arguments.hpp")
#include "capture_helper/arguments.hpp"
#include "capture_helper/gate_failure.hpp"
#else
#include <fmt/format.h>

namespace lumo::capture {

using HRESULT = std::int32_t;
constexpr HRESULT hr(std::uint32_t value) { return static_cast<HRESULT>(value); }
inline constexpr HRESULT E_OUTOFMEMORY_ = hr(0x8007000Eu);

constexpr HRESULT HresultFromWin32(std::uint32_t code) {
  return code == 0 ? 0 : static_cast<HRESULT>((code & 0xFFFFu) | 0x80070000u);
}

class GateFailure : public std::runtime_error {
 public:
  GateFailure(std::string stage, const std::string& detail, HRESULT result)
      : std::runtime_error(detail), stage_(std::move(stage)), hresult_(result) {}
  const std::string& stage() const noexcept { return stage_; }
  HRESULT hresult() const noexcept { return hresult_; }

 private:
  std::string stage_;
  HRESULT hresult_;
};

[[noreturn]] inline void ThrowGateFailure(const std::string& stage, const std::string& detail) {
  throw GateFailure(stage, detail, 0);
}
inline void ThrowIfFailed(HRESULT result, const std::string& stage) {
  if (result < 0) throw GateFailure(stage, "Windows API returned a failing HRESULT", result);
}
inline std::string HresultText(HRESULT result) {
  return fmt::format("0x{:08x}", static_cast<std::uint32_t>(result));
}

struct VideoProfile {
  std::int32_t width = 1280;
  std::int32_t height = 720;
  std::int32_t fps = 30;
  std::uint32_t bitrate = 3'000'000;
  std::int32_t preference = 1;  // 0 maintain-resolution, 1 balanced, 2 maintain-framerate
  bool operator==(const VideoProfile&) const = default;
};

}  // namespace lumo::capture
#endif

namespace lumo::capture {

// Record kinds the encoders produce (the values of the record stream).
inline constexpr std::uint8_t kRecordH264 = 2;
inline constexpr std::uint8_t kRecordVp8 = 4;
inline constexpr std::uint8_t kRecordFrameBegin = 5;

inline constexpr std::size_t kMaxAccessUnit = 4 * 1024 * 1024;
inline constexpr HRESULT kOperationAborted = static_cast<HRESULT>(0x800703E3u);

}  // namespace lumo::capture
