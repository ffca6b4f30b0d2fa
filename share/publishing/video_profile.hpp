#pragma once
// The shape of a video stream: the source of a share, one output layer of the capture helper, or
// what the viewers' connections are set up for.
#include <cstdint>

namespace varo::share::publishing {

struct VideoLayerProfile {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t fps = 0;
  std::uint32_t bitrate = 0;  // bits per second
  bool operator==(const VideoLayerProfile&) const = default;
};

}  // namespace varo::share::publishing
