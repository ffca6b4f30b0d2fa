#pragma once
// Which encoder a video run uses: the codec argument decides the policy ("vp8": software
// VP8; "h264": an H.264 transform must build and encode; "auto": H.264 when a candidate
// keeps the source frame rate, else VP8). Rejected candidates are reported one line each,
// and the whole choice is bounded by 4 seconds.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "capture_helper/encode/adaptive_encoder.hpp"

namespace lumo::capture {

struct EncoderCandidate {
  std::uint32_t adapter_index = 0;
  std::uint32_t transform_index = 0;
  bool operator==(const EncoderCandidate&) const = default;
};

struct VideoEncoderSelection {
  std::uint8_t record_kind = kVp8;
  std::unique_ptr<VideoEncoder> encoder;  // the probed H.264 encoder; none for VP8
};

// What the choice reads of the run's command line; the chosen indices are written back.
struct EncoderRequest {
  std::string codec = "auto";
  std::uint32_t adapter_index = 0;
  std::uint32_t mft_index = 0;
  VideoProfile source;
};

// Where diagnostic lines go; normally standard error (WriteDiagnosticLine).
using DiagnosticSink = std::function<void(std::string_view line)>;

Outcome<VideoEncoderSelection> SelectVideoEncoder(EncoderRequest& request, const std::vector<Adapter>& adapters,
                                                  DeviceContext& context,
                                                  const DiagnosticSink& diagnostics = WriteDiagnosticLine);

// The preferred candidate first, the others in their order.
std::vector<EncoderCandidate> OrderCandidates(std::vector<EncoderCandidate> list, const EncoderCandidate& preferred);

// The time a cadence trial at `fps` needs: (F - 2 + ceil(F/2)) periods, in 32-bit arithmetic.
std::chrono::nanoseconds CadenceBudget(std::int32_t fps);

// The trial's 8 NV12 probe frames of the profile's size (pattern seeds 0, 7, ..., 49).
Outcome<std::vector<TexturePtr>> MakeProbeFrames(const std::shared_ptr<GraphicsDevice>& device,
                                                 const VideoProfile& profile);

Outcome<bool> SustainsEncodedCadence(VideoEncoder& encoder, const std::shared_ptr<GraphicsDevice>& device,
                                     const VideoProfile& profile, SteadyTime deadline,
                                     const std::vector<TexturePtr>& frames);

Outcome<std::unique_ptr<VideoEncoder>> CreateCandidateEncoder(const Adapter& adapter, const DeviceContext& context,
                                                              std::uint32_t transform_index,
                                                              const VideoProfile& profile);

std::string RejectionLine(const EncoderCandidate& candidate, const Failure& failure);

// A video run's encoder choice and the adapter and device it settled on. Output workers
// keep pointers into it, so it stays where it was made for the whole run.
struct ChosenEncoder {
  EncoderRequest request;
  std::vector<Adapter> adapters;
  DeviceContext context;
  VideoEncoderSelection selection;
  Adapter adapter;

  static Outcome<std::unique_ptr<ChosenEncoder>> Choose(EncoderRequest wanted, const DiagnosticSink& diagnostics);
  ChosenEncoder(const ChosenEncoder&) = delete;
  ChosenEncoder& operator=(const ChosenEncoder&) = delete;

 private:
  ChosenEncoder() = default;
};

}  // namespace lumo::capture
