#pragma once
// The argument list of the replay buffer's ffmpeg segment writer: raw NV12 frames on standard
// input, one PCM track per audio pipe, and a ring of one-second MPEG-TS segments with their CSV list
// in the session's buffer folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "media/encode/encoders.hpp"
#include "replay/segments.hpp"

namespace varo::replay::session {

struct SegmentWriterInput {
  std::uint32_t width = 0, height = 0;  // as the capture reported them
  std::uint32_t fps = 1;
  std::uint32_t bitrate_mbps = 0;
  bool cbr = false;
  media::encode::EncoderCandidate encoder;  // its codec is the recording's codec
  std::vector<std::string> audio_inputs;    // pipe paths: game, then microphone
  std::filesystem::path buffer_dir;
  std::uint64_t ring_wrap = 0;  // N + 3
  std::uint64_t ring_list = 0;  // N + 3
  // A writer that takes over from one before it in the same session (a step down): its x264
  // preset in place of the candidate's (empty: the candidate's own), the number its first segment
  // gets in the ring and the second its time line starts at (0: a session's first writer).
  std::string preset;
  std::uint64_t start_number = 0;
  double ts_offset = 0;
  std::string list_name = "list.csv";  // in the buffer folder; a writer that takes over has its own
};

std::vector<std::string> segment_writer_args(const SegmentWriterInput& in);

// Where the writer after one takes up the ring, known before that one has ended: the number after
// its last segment and the second its last picture ends at, from the pictures it was given. Its
// key frames come once a second of pictures and each one opens a segment, so that `frames`
// pictures fill ceil(frames / fps) of them.
struct RingPosition {
  std::uint64_t number = 0;
  double seconds = 0;
  bool operator==(const RingPosition&) const = default;
};
RingPosition position_after(RingPosition start, std::uint32_t fps, std::uint64_t frames, std::uint64_t wrap);

// Where a writer's pictures really start on its time line, given to it as `ts_offset`: the muxer
// moves a writer's first time stamps on by the encoder's delay (B-frames) where they would start
// below zero. A whole segment ends a whole second of pictures after that start, so the newest one
// of the writer's own list tells it, when that one is whole; none while nothing is listed.
std::optional<double> time_line_start(const ReplaySegmentList& own, double ts_offset);

}  // namespace varo::replay::session
