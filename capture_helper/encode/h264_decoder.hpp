#pragma once
// Decoders of "--encoded-video" input: H.264 access units through libavcodec in low-delay
// mode, VP8 frames through libvpx. Both are strict: a key frame first, bounded sizes,
// bounded work per input, and every refused step named.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "capture_helper/encode/texture.hpp"

struct AVCodecContext;
struct AVPacket;
struct AVFrame;
struct vpx_codec_ctx;

namespace lumo::capture {

// One picture record of the encoded input (kind 2 or 4), already checked by the reader.
struct EncodedInput {
  std::uint8_t kind = 0;
  bool key_frame = false;
  std::uint64_t timestamp = 0;
  std::uint64_t duration = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::vector<std::uint8_t> payload;
};

struct DecodedPicture {
  std::shared_ptr<Texture> texture;  // packed NV12 of exactly the visible picture
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int64_t timestamp = 0;
  std::int64_t duration = 0;
  std::int32_t color_space = 6;
};
using PictureDelivery = std::function<Outcome<>(DecodedPicture&&)>;

// The colour space of a decoded picture from its matrix (BT.709 or not) and range.
std::int32_t DecodedColorSpace(bool bt709, bool full_range);

class H264Decoder {
 public:
  static Outcome<std::unique_ptr<H264Decoder>> Open(std::shared_ptr<GraphicsDevice> device);
  ~H264Decoder();
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  Outcome<> DecodeAccessUnit(const EncodedInput& input, const PictureDelivery& deliver);
  bool streaming() const { return streaming_; }

 private:
  explicit H264Decoder(std::shared_ptr<GraphicsDevice> device) : device_(std::move(device)) {}
  Outcome<> Pump(const PictureDelivery& deliver);
  Outcome<> OnDecodedFrame(const PictureDelivery& deliver);

  std::shared_ptr<GraphicsDevice> device_;
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  bool streaming_ = false;
};

class Vp8Decoder {
 public:
  static Outcome<std::unique_ptr<Vp8Decoder>> Open(std::shared_ptr<GraphicsDevice> device);
  ~Vp8Decoder();
  Vp8Decoder(const Vp8Decoder&) = delete;
  Vp8Decoder& operator=(const Vp8Decoder&) = delete;

  // Delivers the record's picture, or nothing when the frame shows none.
  Outcome<> Decode(const EncodedInput& input, const PictureDelivery& deliver);

 private:
  explicit Vp8Decoder(std::shared_ptr<GraphicsDevice> device);
  std::shared_ptr<GraphicsDevice> device_;
  std::unique_ptr<vpx_codec_ctx> context_;
};

}  // namespace lumo::capture
