#pragma once
#include <cstdint>

namespace varo::media::encode {

// What the recording's encoder process reads on its standard input.
enum class VideoInputKind : std::uint8_t {
  h264_stream = 0,  // coded H.264 access units (bare, or inside MPEG-TS)
  hevc_stream = 1,  // coded HEVC access units
  raw_nv12 = 2,     // raw NV12 pictures that the process encodes itself
};

}  // namespace varo::media::encode
