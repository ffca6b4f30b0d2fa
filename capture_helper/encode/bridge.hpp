#pragma once
// The helper-wide types the encoding side shares with the rest of lumo-capture (the
// failure exception, the video profile) and the record kinds it writes.

#include <cstddef>
#include <cstdint>

#include "capture_helper/arguments.hpp"
#include "capture_helper/gate_failure.hpp"

namespace lumo::capture {

// Record kinds the encoders produce (the values of the record stream).
inline constexpr std::uint8_t kRecordH264 = 2;
inline constexpr std::uint8_t kRecordVp8 = 4;
inline constexpr std::uint8_t kRecordFrameBegin = 5;

inline constexpr std::size_t kMaxAccessUnit = 4 * 1024 * 1024;
inline constexpr HRESULT kOperationAborted = static_cast<HRESULT>(0x800703E3u);

}  // namespace lumo::capture
