#pragma once
// The closing work after a recording stopped: the audio process is let to end, the fragments become
// the final MP4 (merge, or a silent remux of the picture), audio without a picture is kept, empty
// files are deleted, a single-process file gets a short decode check. It never fails as a whole:
// the outcome is the file the user gets (or none) and the warnings met on the way.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "media/encode/encoder_process.hpp"

namespace varo::recorder::ffmpeg_file {

struct FinishJob {
  std::optional<media::encode::ffmpeg_file::EncoderProcess> audio_process;  // split layouts
  std::filesystem::path ffmpeg_path;
  std::filesystem::path video_fragment;
  std::filesystem::path audio_fragment;
  std::filesystem::path output_path;
  std::vector<std::string> track_names;  // the audio fragment's streams in order
  std::size_t default_track = 0;
  bool single_process = false;
};

struct FinishOutcome {
  std::optional<std::filesystem::path> final_path;
  std::vector<std::string> warnings;
};

// A file with more than its container header: at least 4,096 bytes (a length that cannot be read
// of a file that exists counts as content), or a shorter MP4 whose boxes hold samples — a couple
// of seconds of a still picture encode to less than that.
bool has_content(const std::filesystem::path& file);

// A file whose writer was cut off ends in half a fragment; copied as it is, its last picture or
// sound packet is broken ("Invalid NAL unit size"). Cuts it back to its whole fragments; a failure
// is logged and the file used as it is.
void cut_partial_tail(const std::filesystem::path& file);

FinishOutcome finish(FinishJob job);

}  // namespace varo::recorder::ffmpeg_file
