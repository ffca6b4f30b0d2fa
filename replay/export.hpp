#pragma once
// Saving a replay: the newest segments of the ring, and the whole packets of the one still being
// written, are appended into one transport stream piped straight into ffmpeg, remuxed into one MP4
// by stream copy, and the result is checked by reading its movie header.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "media/encode/encoders.hpp"
#include "replay/export_text.hpp"
#include "replay/segments.hpp"
#include "replay/state.hpp"

namespace varo::replay::exports {

struct ExportAudioTrack {
  std::string name;
  std::uint64_t index = 0;
};

struct ReplayExportReport {
  std::optional<double> duration;
  std::optional<double> frame_rate;
  std::optional<double> video_seconds;
  std::optional<double> audio_seconds;
  std::string output_path;
  std::optional<std::string> warning;
  std::uint64_t audio_streams = 0;
};

ReplayProbe probe(const std::filesystem::path& ffmpeg, const std::filesystem::path& file);
// What the file's movie header says of it, as one ffprobe pass would; none where it has no whole
// movie header.
std::optional<StreamDurations> describe_movie(const std::filesystem::path& file);
std::optional<double> measure(const std::filesystem::path& ffmpeg, const std::filesystem::path& file,
                              const std::string& stream);
std::vector<std::optional<double>> measure_audio_streams(const std::filesystem::path& ffmpeg,
                                                         const std::filesystem::path& file, std::uint64_t count);

// 180 s plus one second per 5 MiB of input, at most 7200 s; time_limit counts the regular files
// beside `joined`.
std::chrono::seconds time_limit_for(std::uint64_t bytes);
std::chrono::seconds time_limit(const std::filesystem::path& joined);
// The copying ffmpeg's arguments: the joined stream on its standard input, into `output`.
std::vector<std::string> export_args(const std::filesystem::path& output, const std::vector<ExportAudioTrack>& tracks,
                                     bool hevc);

// The frame rates a save's pictures were written at: one, or where the save spans a step down of
// the rate, the rates on both sides of it (the file's average lies between them).
struct FrameRates {
  double low = 60, high = 60;
  FrameRates(double one) : low(one), high(one) {}  // NOLINT: one rate reads as itself
  FrameRates(double low_rate, double high_rate) : low(low_rate), high(high_rate) {}
};

// The checks after a successful join: the warning text (none when all is well) and the frame-rate
// figure they chose.
struct Checked {
  std::optional<std::string> warning;
  std::optional<double> frame_rate;
};
Checked check_export(const ReplayProbe& probe, double expected_seconds, FrameRates expected_fps,
                     std::optional<double> video, const std::vector<std::optional<double>>& audio);

// What a feed wrote into the copying ffmpeg: the stream's seconds, or why it stopped; `writing`
// when a write into ffmpeg failed (it had ended: its own words then say why).
struct Fed {
  Result<double> seconds;
  bool writing = false;
};
// Remuxes what `feed` writes into `output` (the feed runs while ffmpeg copies) and checks the file
// by its movie header (where that cannot be read, one ffprobe pass, or ffmpeg's own passes where
// no ffprobe is beside it).
Result<ReplayExportReport> export_fed(const std::filesystem::path& ffmpeg, const std::function<Fed(int)>& feed,
                                      std::uint64_t input_bytes, const std::filesystem::path& output,
                                      const std::vector<ExportAudioTrack>& tracks, bool hevc, FrameRates expected_fps);
// The same for a joined stream in a file.
Result<ReplayExportReport> export_replay(const std::filesystem::path& ffmpeg, const std::filesystem::path& joined,
                                         const std::filesystem::path& output,
                                         const std::vector<ExportAudioTrack>& tracks, bool hevc,
                                         double expected_seconds, double expected_fps);

// The segment the writer opened after `name`: the next number, or "seg_0000.ts" where the ring
// started over; none when neither file is there.
std::optional<std::string> next_segment_name(const std::string& name, const std::filesystem::path& dir);

struct JoinedSegments {
  std::uint64_t bytes = 0;
  std::size_t closed = 0;  // closed segments taken
  bool partial = false;    // the open segment's whole packets were taken
  std::optional<std::uint64_t> first_pts;
  double seconds = 0;  // first to last picture, and one frame
};
// Appends the closed segments (oldest first) and the open one's whole packets into `out`, one
// stream with its counters renumbered. A file whose pictures do not follow on (the ring already
// writing over it, a stale file under the open name) is left out; so is the oldest closed segment
// when the open one holds more than half a second and N are listed.
Result<JoinedSegments> join_segments(const std::filesystem::path& dir, std::vector<ReplaySegment> closed,
                                     const std::optional<std::string>& partial, std::uint32_t fps, std::uint32_t n,
                                     const std::filesystem::path& out);
// The same into an open descriptor (a pipe); a failed write is told as `write_failure`: its reason.
Result<JoinedSegments> join_segments(const std::filesystem::path& dir, std::vector<ReplaySegment> closed,
                                     const std::optional<std::string>& partial, std::uint32_t fps, std::uint32_t n,
                                     int out_fd, std::string_view write_failure);

// What a save takes from its session.
struct SnapshotContext {
  std::filesystem::path buffer_dir;
  std::uint32_t n = 60;  // seconds, clamped to 15..1800
  std::chrono::steady_clock::time_point loop_start;
  std::optional<std::string> save_dir;
  media::encode::VideoCodec codec = media::encode::VideoCodec::H264;
  std::uint32_t fps = 60, width = 1920, height = 1080;
  bool mic_off = false;
  std::string file_template;
  std::filesystem::path ffmpeg;
  std::shared_ptr<ReplayShared> shared;
  std::uint64_t generation = 0;
  // Once the writing stopped on a full disk: the segments to save from (the segment muxer rewrites
  // its list with every segment, and on a full disk the rewrite leaves it empty). A save makes no
  // copies of its own, so it needs room only for the saved file.
  std::shared_ptr<const ReplaySegmentList> held;
  // What the writers before the current one listed (a step down replaced the writer).
  CarriedSegments carried;
  // The rate the buffer started at: the earlier writers' segments were written at it or below.
  std::uint32_t first_fps = 60;
};

// One save of the running buffer: the saved path (with its warnings) or the error text. Leaves the
// phase exporting while it runs and restores it (unless a newer session took over).
SaveReply snapshot_export(const SnapshotContext& ctx);

#ifdef VARO_TEST_BUILD
namespace testing {
// Replaces the join's time limit (none: the rule again).
void set_time_limit(std::optional<std::chrono::seconds> limit);
// Runs between reading the list (and the open segment) and copying the closed segments (the ring
// wrapping over them meanwhile).
void set_before_copy(std::function<void()> hook);
}  // namespace testing
#endif

}  // namespace varo::replay::exports
