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
#include "media/encode/encoder_table.hpp"
#include "media/encode/ffmpeg.hpp"

namespace varo::media::encode {

// Binds `recorder_codec_availability` and `recorder_codec_hardware`.
void register_encoder_commands(::varo::commands::CommandRegistry& registry);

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

// The share's H.264 kinds that the ffmpeg build lists.
Result<std::vector<ffmpeg::EncoderKind>> list_hw_encoders(const std::filesystem::path& ffmpeg);
// Of the listed kinds, those whose trial encode passes on this machine (what the same build gave
// before, else a new trial): a build lists every encoder it was compiled with, usable or not.
std::vector<ffmpeg::EncoderKind> usable_encoders(const std::filesystem::path& ffmpeg,
                                                 const std::vector<ffmpeg::EncoderKind>& listed);

// Whether one of the codec's listed hardware encoders passes a trial (the software row is never tried).
bool codec_hardware_available(const std::filesystem::path& ffmpeg, VideoCodec codec, const ProbedEncoders& probed);

// The command bodies.
Result<nlohmann::ordered_json> codec_availability();
Result<nlohmann::ordered_json> codec_hardware();

}  // namespace varo::media::encode
