#pragma once
// Turns a picture of any supported colour space into one fixed output size, either NV12 in
// BT.601 studio range (for the encoders) or B8G8R8A8 (an intermediate), keeping the aspect
// ratio the user sees and filling the rest with black.

#include <cstdint>
#include <memory>
#include <vector>

#include "capture_helper/encode/band_pool.hpp"
#include "capture_helper/encode/texture.hpp"

namespace lumo::capture {

struct LetterboxRect {
  std::uint32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const LetterboxRect&) const = default;
};

// The centred destination rectangle of a presentation size inside an output size.
LetterboxRect ComputeLetterbox(std::uint32_t output_width, std::uint32_t output_height,
                               std::uint32_t presentation_width, std::uint32_t presentation_height);

class VideoProcessorConverter {
 public:
  VideoProcessorConverter(const GraphicsDevice* device, const VideoProfile& output, std::int32_t output_color_space);

  // "video-processor-device" without a device, "capture-size" for an unusable input.
  Outcome<std::shared_ptr<Texture>> Convert(const ImageView& input, std::uint32_t input_width,
                                            std::uint32_t input_height, std::uint32_t presentation_width,
                                            std::uint32_t presentation_height, std::int32_t input_color_space);

  // How many times the scaling set-up was made (once per input size and colour space).
  std::uint32_t processors_made() const { return processors_made_; }
  bool used_intermediate() const { return intermediate_ != nullptr; }

 private:
  const GraphicsDevice* device_;
  VideoProfile output_;
  std::int32_t output_color_space_;
  bool has_processor_ = false;
  std::uint32_t input_width_ = 0, input_height_ = 0;
  std::int32_t input_color_space_ = -1;
  std::uint32_t processors_made_ = 0;
  std::unique_ptr<VideoProcessorConverter> intermediate_;
  // Output pictures the encoder has let go of, reused instead of allocating one per frame.
  std::vector<std::shared_ptr<Texture>> recycled_;
  std::vector<std::uint8_t> scratch_;
  // Made with the first picture tall enough to be worth splitting.
  static constexpr std::size_t kBandHelpers = 3;
  std::unique_ptr<BandPool> bands_;

  std::shared_ptr<Texture> OutputTexture(TextureFormat format, std::uint32_t width, std::uint32_t height);
};

}  // namespace lumo::capture
