#pragma once
// The two stream copies that make a recording's final MP4 from its fragments: the merge of the
// video and audio fragments (with track names, default flags and a read-back check) and the remux
// of one fragment alone. Neither re-encodes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "media/encode/ffmpeg_text.hpp"

namespace varo::recorder::ffmpeg_file {

// The picture's length of a finished file and that of each of its timed sound tracks, named by
// `names` in track order ("音轨 N" past them); none when the lengths cannot be read or it has no
// timed picture or sound.
struct TrackLength {
  std::string name;
  double seconds = 0;
};
struct TrackLengths {
  double picture = 0;
  std::vector<TrackLength> sound;
};
std::optional<TrackLengths> track_lengths(const std::filesystem::path& file, const std::vector<std::string>& names);

// One warning for each sound track of a finished file whose length differs from the picture's
// by more than the tolerance, named by `names` in track order: the file's own duration is its
// longest track's, and a short game track under a full-length mix would pass unseen. None when
// the file's track lengths cannot be read.
std::optional<std::vector<std::string>> track_length_warnings(const std::filesystem::path& file,
                                                              const std::vector<std::string>& names);

// Seconds a stream copy of `input_bytes` may take: min(max(bytes / 20 MiB, 10), 3590) + 10.
std::uint64_t copy_time_limit(std::uint64_t input_bytes);

// Copies every stream of `input` into `output`: `output` when that worked (and `input` is
// deleted), otherwise `input`, which stays; a failed copy leaves no half-made `output` behind.
std::filesystem::path remux(const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
                            const std::filesystem::path& output);

// Success carries the anomalies found (joined with "；"), if any; on an error `output` is gone.
// The fragments are never touched. With `cut_at` (seconds) no stream runs past it: the fragments
// of a recording cut off by a crash end where each was last written, the sound often seconds after
// the picture, and would play over a still last picture.
Result<std::optional<std::string>> merge_fragments(const std::filesystem::path& ffmpeg,
                                                   const std::filesystem::path& video_fragment,
                                                   const std::filesystem::path& audio_fragment,
                                                   const std::filesystem::path& output,
                                                   const std::vector<std::string>& track_names,
                                                   std::size_t default_track,
                                                   std::optional<double> cut_at = std::nullopt);

}  // namespace varo::recorder::ffmpeg_file
