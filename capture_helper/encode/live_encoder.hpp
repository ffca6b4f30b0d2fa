#pragma once
// The helper's H.264 encoder: one encoder transform of one adapter, driven strictly one
// frame in, one access unit out. Every setting is read back and every output is checked;
// a weakened setting or a misbehaving output is refused with the step's stage.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture_helper/encode/adapters.hpp"

typedef struct x264_t x264_t;
typedef struct x264_param_t x264_param_t;

namespace lumo::capture {

struct EncodedFrame {
  std::uint64_t timestamp = 0;
  bool key_frame = false;
  std::vector<std::uint8_t> payload;
};

// Abstract encoder of the helper; the H.264 encoder and the probe's borrowed view implement it.
class VideoEncoder {
 public:
  VideoEncoder(std::uint8_t kind, std::string encoder_name, std::string encoder_identity)
      : record_kind(kind), name(std::move(encoder_name)), identity(std::move(encoder_identity)) {}
  virtual ~VideoEncoder() = default;
  virtual Outcome<EncodedFrame> Encode(const Texture& texture, std::uint64_t timestamp, bool force_key_frame,
                                       SteadyTime deadline) = 0;
  virtual Outcome<> SetBitrate(std::uint32_t bitrate) = 0;

  std::uint8_t record_kind;
  std::string name;
  std::string identity;
};

struct AccessUnitScan {
  bool annex_b = false;
  bool has_sps = false;
  bool has_pps = false;
  bool has_idr = false;
  std::optional<std::string> profile_level_id;
};

// Refused ("bitstream-sps-consistency") for two SPS that disagree.
Outcome<AccessUnitScan> ScanAccessUnit(const std::uint8_t* data, std::size_t length);

// The x264 settings of a live output: zero latency, a few sliced threads, constant bitrate, NV12
// input, a key frame every two seconds. The encoder opens with exactly these; the capture
// benchmark's encoder floor uses them too, so the two always compare like with like.
Outcome<> LiveX264Params(const VideoProfile& settings, x264_param_t& p);
// The SPS profile bytes of an H.264 unit for the "active" status ("capture-active-profile"
// when the unit has none).
Outcome<std::string> ActiveProfileLevelId(const std::vector<std::uint8_t>& unit);
bool IsSupportedProfileLevelId(std::string_view text);
std::string FormatProfileLevelId(std::uint8_t profile, std::uint8_t flags, std::uint8_t level);

class LiveEncoder final : public VideoEncoder {
 public:
  // Opens the encoder and reads back every setting it runs with.
  static Outcome<std::unique_ptr<LiveEncoder>> Create(HardwareMft mft, const VideoProfile& settings);
  ~LiveEncoder() override;
  LiveEncoder(const LiveEncoder&) = delete;
  LiveEncoder& operator=(const LiveEncoder&) = delete;

  Outcome<EncodedFrame> Encode(const Texture& texture, std::uint64_t timestamp, bool force_key_frame,
                               SteadyTime deadline) override;
  Outcome<> SetBitrate(std::uint32_t bitrate) override;

  const VideoProfile& settings() const { return settings_; }
  const std::optional<std::string>& sps_profile() const { return sps_profile_; }

 private:
  LiveEncoder(HardwareMft mft, const VideoProfile& settings);
  Outcome<> Open();
  HardwareMft mft_;
  VideoProfile settings_;
  std::optional<std::string> sps_profile_;
  std::optional<int> pending_readback_;
  x264_t* encoder_ = nullptr;
};

}  // namespace lumo::capture
