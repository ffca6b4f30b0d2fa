#pragma once
// Which ffmpeg video encoders a recording or the replay buffer may use: the fixed table per codec in
// the order they are preferred, the listing of what an installed ffmpeg offers, the candidates that
// follow from both, the trial encodes that pick one, and the two read-only codec commands of the
// recorder view. The listing and the lasting trial outcomes are kept per ffmpeg build
// (media/encode/encoder_cache.hpp).
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command_registry.hpp"
#include "core/result.hpp"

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

// Binds `recorder_codec_availability` and `recorder_codec_hardware`.
void register_encoder_commands(::varo::commands::CommandRegistry& registry);

inline constexpr VideoCodec kCodecs[] = {VideoCodec::H264, VideoCodec::Hevc, VideoCodec::Av1};

std::string_view codec_id(VideoCodec codec);     // "h264", "hevc", "av1"
std::string_view codec_label(VideoCodec codec);  // "H.264", "H.265", "AV1"

// The four hardware rows of a codec in the order they are tried, then its software row.
const std::vector<EncoderSpec>& hardware_rows(VideoCodec codec);
const EncoderSpec& software_row(VideoCodec codec);

// Encoder names of one ffmpeg's listing, lower-cased (plus the listing header's second words).
using ProbedEncoders = std::set<std::string, std::less<>>;

// The one listing of an installed ffmpeg: runs "ffmpeg -hide_banner -encoders" (10 s at most) and
// reads the second word of every line.
Result<ProbedEncoders> list_ffmpeg_encoders(const std::filesystem::path& ffmpeg);
// The listing of the recorder and the replay buffer: what the same build gave before, else a new
// listing, kept for the next start.
Result<ProbedEncoders> probe_ffmpeg_encoders(const std::filesystem::path& ffmpeg);

std::vector<EncoderCandidate> encoder_candidates(VideoCodec codec, const ProbedEncoders& probed, bool allow_software);

struct EncoderPresence {
  bool hardware = false;
  bool software = false;
};
EncoderPresence codec_encoder_presence(VideoCodec codec, const ProbedEncoders& probed);

// The user text for a codec without candidates.
std::string explain_no_encoder(VideoCodec codec, bool allow_software, const ProbedEncoders& probed);

std::string_view encoder_vendor_label(std::string_view encoder_name);
// "H.264 · VAAPI": the codec label, a middle dot, the vendor label.
std::string encoder_display_text(const EncoderCandidate& candidate);

// The first candidate whose trial encode passes; otherwise the failures joined with "；".
Result<EncoderCandidate> choose_encoder(const std::filesystem::path& ffmpeg,
                                        const std::vector<EncoderCandidate>& candidates);

// Whether one of the codec's listed hardware encoders passes a trial (the software row is never tried).
bool codec_hardware_available(const std::filesystem::path& ffmpeg, VideoCodec codec, const ProbedEncoders& probed);

// The command bodies.
Result<nlohmann::ordered_json> codec_availability();
Result<nlohmann::ordered_json> codec_hardware();

}  // namespace varo::media::encode
