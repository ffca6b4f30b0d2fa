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
  // what an output gives up size or rate for.
  void CountMissed(std::uint32_t pictures);

  // The cores this output may encode on (VP8's threads take only those idle at its start).
  std::uint32_t Cores() const;

  struct Impl;

 private:
  AdaptiveEncoder() = default;
  std::unique_ptr<Impl> impl_;
};

// One step of VP8 for a machine that cannot keep up: at most this many pixels and pictures a second.
struct Vp8Rung {
  int pixels = 0;
  int fps = 0;
};
// VP8's steps from its ceiling: the size first, three quarters of the sides a step down to about
// 640×360, then the rate, to three quarters and to half of the ceiling's.
std::vector<Vp8Rung> Vp8Ladder(std::int32_t width, std::int32_t height, std::int32_t fps);
// The CPUs of those usable that no runnable task holds, at least one: by the one-minute load
// average, or by the tasks runnable now (less the one asking) where they are more. The average
// alone follows a load that has just started only after a minute.
std::uint32_t IdleCpusOf(std::uint32_t usable, double load_average, std::uint32_t runnable_now);
// The same for this machine at this moment.
std::uint32_t IdleCpus(std::uint32_t usable);

// The field trials the stack is given: the quality-scaling experiment with fixed thresholds.
std::string CaptureFieldTrialLookup(std::string_view key);

// The one format an output offers: its name and its parameters.
std::pair<std::string, std::vector<std::pair<std::string, std::string>>> SupportedFormat(std::uint8_t record_kind);

}  // namespace lumo::capture
