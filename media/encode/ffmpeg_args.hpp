#pragma once
// The argument lists of a recording's ffmpeg processes: the video process (raw NV12 encoded by
// ffmpeg, or a finished H.264/HEVC stream copied), the audio process of the split layouts, the
// single hybrid process reading MPEG-TS, and the audio-stream section the last two share.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "media/encode/encoders.hpp"
#include "media/encode/ffmpeg_text.hpp"
#include "media/encode/video_input.hpp"

namespace varo::media::encode::ffmpeg_file {

struct AudioTrackInput {
  std::string pipe_path;  // the track's pipe, an ffmpeg input
  std::string title;      // "游戏声音", "麦克风"
  bool is_default = false;
  bool normalize = false;
};

// What an installed ffmpeg can do beyond the oldest builds: some lack the hybrid fragmented MP4
// flag and the speech normaliser's "rms" option.
struct FfmpegFeatures {
  bool hybrid_fragmented = true;
  bool speechnorm_rms = true;
};

struct EncoderJob {
  std::string output;  // the file the process writes
  std::vector<AudioTrackInput> tracks;
  std::uint32_t width = 0, height = 0;
  std::uint32_t fps = 1;
  std::uint32_t bitrate = 0;  // bits per second
  bool cbr = false;
  bool mix = false;  // also one stream mixing every track
  VideoInputKind input = VideoInputKind::raw_nv12;
  FfmpegFeatures features;
};

// A file as ffmpeg is told it: "file:" + the absolute path, so no folder name is ever read as a
// protocol ("tcp://…") or an option.
std::string file_url(const std::filesystem::path& path);

std::vector<std::string> video_args(const EncoderJob& job, const EncoderCandidate& candidate, VideoCodec codec);
// Track k is ffmpeg input first_input + k. Empty without tracks.
std::vector<std::string> audio_args(const EncoderJob& job, unsigned first_input);
// The split layouts' audio process; `job.output` is the audio fragment.
std::vector<std::string> audio_process_args(const EncoderJob& job);
// The single process that copies the MPEG-TS picture on stdin and encodes the tracks beside it;
// `job.output` is the final MP4.
std::vector<std::string> hybrid_args(const EncoderJob& job, VideoCodec codec);
// The input options of one PCM track from a pipe. ffmpeg would read more than a second of a pipe
// to probe it before it opens the next input, while the writer of that next pipe waits for it to
// open: so nothing is probed (the format is given anyway).
std::vector<std::string> pcm_input_args(const std::string& pipe_path);

// Asks the ffmpeg at that path once per process ("-h muxer=mp4", "-h filter=speechnorm"); every
// missing feature is logged once as a warning. A program that cannot be asked counts as the
// oldest kind.
FfmpegFeatures probe_features(const std::filesystem::path& ffmpeg);
// The reading of the two help texts (exposed for tests).
FfmpegFeatures features_from_help(std::string_view mp4_muxer_help, std::string_view speechnorm_help);

}  // namespace varo::media::encode::ffmpeg_file
