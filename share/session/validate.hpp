#pragma once
// From a start request to the capture configuration, and from that to the capture helper's video
// command line. Pure functions: the first failed check is the answer, as a Chinese text.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "share/publishing/video_profile.hpp"
#include "share/session/request.hpp"

namespace varo::share {

struct SharePreset {
  std::string_view id;
  std::string_view label;
  std::uint16_t width;
  std::uint16_t height;
};
inline constexpr std::array<SharePreset, 4> kSharePresets{{
    {"480p", "480p", 854, 480},
    {"720p", "720p", 1280, 720},
    {"1080p", "1080p", 1920, 1080},
    {"1440p", "1440p", 2560, 1440},
}};

// The bounds of the profile check; the capabilities answer reports the same numbers.
inline constexpr std::uint16_t kFramerateMin = 15;
inline constexpr std::uint16_t kFramerateMax = 60;
inline constexpr std::uint32_t kBitrateMin = 2'000'000;
inline constexpr std::uint32_t kBitrateMax = 16'000'000;
inline constexpr std::size_t kMaxOutputLayers = 6;

enum class CodecMode : std::uint8_t { Auto, H264, Vp8 };
enum class PicturePreference : std::uint8_t { MaintainResolution, Balanced, MaintainFramerate };

std::string_view codec_text(CodecMode m);
std::string_view preference_text(PicturePreference p);

struct VideoCaptureConfig {
  bool window = false;
  std::uint64_t sourceId = 0;
  std::uint32_t pid = 0;
  std::uint64_t creationTime = 0;
  std::uint32_t adapterIndex = 0;
  std::uint32_t mftIndex = 0;
  publishing::VideoLayerProfile source;
  // Empty: one layer equal to the source.
  std::vector<publishing::VideoLayerProfile> outputs;
  CodecMode codec = CodecMode::Auto;
  PicturePreference preference = PicturePreference::Balanced;
  bool audio = false;
};

Result<VideoCaptureConfig> validate_start_request(const ShareStartRequest& request);
Status check_video_profile(const publishing::VideoLayerProfile& profile);
// The arguments after the program path of "lumo-capture --capture-video …".
Result<std::vector<std::string>> build_capture_video_args(const VideoCaptureConfig& config);

// A bitrate in Mbps as the refusal shows it: every digit that is there, at least one decimal
// (1,500,000 → "1.5", 1,999,999 → "1.999999", 16,000,000 → "16.0").
std::string mbps_text(std::uint32_t bits_per_second);

}  // namespace varo::share
