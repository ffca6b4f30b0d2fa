#pragma once
// Opus encoding of the share's 20 ms sound blocks for the viewers: one encoder per audio pump,
// 48 kHz stereo, one packet per block.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/result.hpp"

struct OpusEncoder;

namespace varo::share::audio_codec {

inline constexpr int kSampleRate = 48'000;
inline constexpr int kChannels = 2;
inline constexpr std::size_t kBlockBytes = 3'840;  // 960 frames × 2 channels × 2 bytes
inline constexpr int kBitrate = 128'000;
inline constexpr std::size_t kPacketCapacity = 4'000;
inline constexpr const char* kFecEnv = "VARO_SHARE_OPUS_FEC";

struct EncoderDeleter {
  void operator()(OpusEncoder* e) const noexcept;
};

// One libopus encoder and its output buffer; released together.
class OpusBlockEncoder {
 public:
  OpusBlockEncoder(std::unique_ptr<OpusEncoder, EncoderDeleter> encoder)
      : encoder_(std::move(encoder)), buffer_(kPacketCapacity, 0) {}
  int channels() const { return kChannels; }
  // What the encoder was set up with (tests read them back).
  bool fec() const;
  int packet_loss_percent() const;
  int bitrate() const;

 private:
  friend Result<std::vector<std::uint8_t>> encode_block(OpusBlockEncoder&, std::span<const std::uint8_t>);
  std::unique_ptr<OpusEncoder, EncoderDeleter> encoder_;
  std::vector<std::uint8_t> buffer_;
};

// FEC with 10 % expected loss only while `VARO_SHARE_OPUS_FEC` is exactly "1" at creation.
Result<OpusBlockEncoder> create_opus_encoder();
// One 3,840-byte block of interleaved 16-bit little-endian stereo to one Opus packet.
Result<std::vector<std::uint8_t>> encode_block(OpusBlockEncoder& encoder, std::span<const std::uint8_t> pcm);

}  // namespace varo::share::audio_codec
