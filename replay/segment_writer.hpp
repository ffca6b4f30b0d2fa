#pragma once
// The argument list of the replay buffer's ffmpeg segment writer: raw NV12 frames on standard
// input, one PCM track per audio pipe, and a ring of one-second MPEG-TS segments with their CSV list
// in the session's buffer folder.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "media/encode/encoders.hpp"

namespace varo::replay::session {

struct SegmentWriterInput {
  std::uint32_t width = 0, height = 0;  // as the capture reported them
  std::uint32_t fps = 1;
  std::uint32_t bitrate_mbps = 0;
  bool cbr = false;
  recorder::EncoderCandidate encoder;  // its codec is the recording's codec
  std::vector<std::string> audio_inputs;  // pipe paths: game, then microphone
  std::filesystem::path buffer_dir;
  std::uint64_t ring_wrap = 0;  // N + 3
  std::uint64_t ring_list = 0;  // N + 3
  // A writer that takes over from one before it in the same session (a step down): its x264
  // preset in place of the candidate's (empty: the candidate's own), the number its first segment
  // gets in the ring and the second its time line starts at (0: a session's first writer).
  std::string preset;
  std::uint64_t start_number = 0;
  double ts_offset = 0;
};

std::vector<std::string> segment_writer_args(const SegmentWriterInput& in);

}  // namespace varo::replay::session
