#pragma once
// The helper's H.264 encoder: one encoder transform of one adapter, driven strictly one
// frame in, one access unit out. Every setting is read back and every output is checked;
// a weakened setting or a misbehaving output is refused with the step's stage.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture_helper/encode/adapters.hpp"

typedef struct x264_t x264_t;

namespace lumo::capture {

struct EncodedFrame {
  std::uint64_t timestamp = 0;
  bool keyFrame = false;
  std::vector<std::uint8_t> payload;
};

// Abstract encoder of the helper; the H.264 encoder and the probe's borrowed view implement it.
class VideoEncoder {
 public:
  VideoEncoder(std::uint8_t kind, std::string encoder_name, std::string encoder_identity)
      : recordKind(kind), name(std::move(encoder_name)), identity(std::move(encoder_identity)) {}
  virtual ~VideoEncoder() = default;
  virtual EncodedFrame Encode(const Texture& texture, std::uint64_t timestamp, bool force_key_frame,
                              SteadyTime deadline) = 0;
  virtual void SetBitrate(std::uint32_t bitrate) = 0;

  std::uint8_t recordKind;
  std::string name;
  std::string identity;
};

struct AccessUnitScan {
  bool annexB = false;
  bool hasSps = false;
  bool hasPps = false;
  bool hasIdr = false;
  std::optional<std::string> profileLevelId;
};

// Throws GateFailure "bitstream-sps-consistency" for two SPS that disagree.
AccessUnitScan ScanAccessUnit(const std::uint8_t* data, std::size_t length);
bool IsSupportedProfileLevelId(std::string_view text);
std::string FormatProfileLevelId(std::uint8_t profile, std::uint8_t flags, std::uint8_t level);

class LiveEncoder final : public VideoEncoder {
 public:
  LiveEncoder(HardwareMft mft, const VideoProfile& settings);
  ~LiveEncoder() override;
  LiveEncoder(const LiveEncoder&) = delete;
  LiveEncoder& operator=(const LiveEncoder&) = delete;

  EncodedFrame Encode(const Texture& texture, std::uint64_t timestamp, bool force_key_frame,
                      SteadyTime deadline) override;
  void SetBitrate(std::uint32_t bitrate) override;

  const VideoProfile& settings() const { return settings_; }
  const std::optional<std::string>& spsProfile() const { return sps_profile_; }

 private:
  HardwareMft mft_;
  VideoProfile settings_;
  std::optional<std::string> sps_profile_;
  std::optional<int> pending_readback_;
  x264_t* encoder_ = nullptr;
};

}  // namespace lumo::capture
