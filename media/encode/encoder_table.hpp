#pragma once
// The one table of ffmpeg video encoders that recordings, the replay buffer and the share's own
// capture choose from, per codec in the order they are preferred. Below the listing and the trials
// (media/encode/encoders.hpp), so that the trial runner and the probe cache read it without
// including them back.
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace varo::media::encode {

enum class VideoCodec { H264, Hevc, Av1 };

// One row of the encoder table: the one table of ffmpeg video encoders that recordings, the replay
// buffer and the share's own capture choose from. The rows are constants; candidates refer to them.
struct EncoderSpec {
  std::string_view name;                // follows "-c:v"
  std::vector<std::string> extra_args;  // follow the name, in order
  bool hardware = false;
  std::string_view vendor;  // "nvenc", "qsv", "amf", "mf-hw" (VAAPI here), "mf-sw"
};

// A chosen row and the codec it is used for. A command line writes "-c:v", the row's name, then
// its extra arguments.
struct EncoderCandidate {
  const EncoderSpec* spec = nullptr;
  VideoCodec codec = VideoCodec::H264;

  std::string_view name() const { return spec->name; }
  const std::vector<std::string>& extra_args() const { return spec->extra_args; }
  bool hardware() const { return spec->hardware; }
  bool operator==(const EncoderCandidate&) const = default;
};

inline constexpr VideoCodec kCodecs[] = {VideoCodec::H264, VideoCodec::Hevc, VideoCodec::Av1};

std::string_view codec_id(VideoCodec codec);     // "h264", "hevc", "av1"
std::string_view codec_label(VideoCodec codec);  // "H.264", "H.265", "AV1"

// The four hardware rows of a codec in the order they are tried, then its software row.
const std::vector<EncoderSpec>& hardware_rows(VideoCodec codec);
const EncoderSpec& software_row(VideoCodec codec);

// Encoder names of one ffmpeg's listing, lower-cased (plus the listing header's second words).
using ProbedEncoders = std::set<std::string, std::less<>>;

}  // namespace varo::media::encode
