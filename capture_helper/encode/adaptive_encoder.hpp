#pragma once
// One output's encoder: the WebRTC video stream encoder with its quality scaler, CPU
// overuse detector and frame dropper, around the H.264 encoder or libvpx VP8. Driven one
// frame at a time from one thread; the stack runs on its own two task queues.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capture_helper/encode/live_encoder.hpp"

namespace lumo::capture {

struct EncodedAccessUnit {
  std::int64_t timestamp = 0;  // 100-ns units
  bool key_frame = false;
  std::vector<std::uint8_t> payload;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int64_t duration = 0;  // 100-ns units
};

using EncoderFactory = std::function<Outcome<std::unique_ptr<VideoEncoder>>(const VideoProfile&)>;
// Asked for an NV12 picture of exactly the size the adaptation chose.
using SurfaceRequest = std::function<Outcome<TexturePtr>(std::uint32_t width, std::uint32_t height)>;

class AdaptiveEncoder {
 public:
  static Outcome<AdaptiveEncoder> Create(std::uint8_t record_kind, const VideoProfile& ceiling,
                                         std::shared_ptr<GraphicsDevice> device, EncoderFactory encoder_factory,
                                         std::unique_ptr<VideoEncoder> initial_encoder, std::int32_t layer);
  ~AdaptiveEncoder();
  AdaptiveEncoder(AdaptiveEncoder&&) noexcept;
  AdaptiveEncoder& operator=(AdaptiveEncoder&&) noexcept;

  // The unit of this frame; none when the adaptation dropped it.
  Outcome<std::optional<EncodedAccessUnit>> Encode(const SurfaceRequest& surface, std::uint32_t width,
                                                   std::uint32_t height, std::int64_t timestamp, bool key_frame,
                                                   std::uint32_t target_bitrate, SteadyTime deadline);

  // Pictures the source replaced before this output could take them, since the last Encode:
  // what the balanced preference gives up size for.
  void CountMissed(std::uint32_t pictures);

  // The cores the stack was told it may encode on.
  std::uint32_t Cores() const;

  struct Impl;

 private:
  AdaptiveEncoder() = default;
  std::unique_ptr<Impl> impl_;
};

// The field trials the stack is given: the quality-scaling experiment with fixed thresholds.
std::string CaptureFieldTrialLookup(std::string_view key);

// The one format an output offers: its name and its parameters.
std::pair<std::string, std::vector<std::pair<std::string, std::string>>> SupportedFormat(std::uint8_t record_kind);

}  // namespace lumo::capture
