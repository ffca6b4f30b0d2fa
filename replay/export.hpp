#pragma once
// Saving a replay: the newest segments of the ring are copied into a private snapshot folder (the
// segment writer keeps overwriting the ring), listed in a concat list, joined into one MP4 by stream
// copy, and the result is checked with ffmpeg's own description of it and a per-stream measurement.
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
std::optional<double> measure(const std::filesystem::path& ffmpeg, const std::filesystem::path& file,
                              const std::string& stream);
std::vector<std::optional<double>> measure_audio_streams(const std::filesystem::path& ffmpeg,
                                                         const std::filesystem::path& file, std::uint64_t count);

// 180 s plus one second per 5 MiB of regular files beside the list, at most 7200 s.
std::chrono::seconds time_limit(const std::filesystem::path& list_path);
std::vector<std::string> export_args(const std::filesystem::path& list_path, const std::filesystem::path& output,
                                     const std::vector<ExportAudioTrack>& tracks, bool hevc);

// The checks after a successful join: the warning text (none when all is well) and the frame-rate
// figure they chose.
struct Checked {
  std::optional<std::string> warning;
  std::optional<double> frame_rate;
};
Checked check_export(const ReplayProbe& probe, double expected_seconds, double expected_fps,
                     std::optional<double> video, const std::vector<std::optional<double>>& audio);

// Joins the listed segments into `output` and checks it.
Result<ReplayExportReport> export_replay(const std::filesystem::path& ffmpeg, const std::filesystem::path& list_path,
                                         const std::filesystem::path& output,
                                         const std::vector<ExportAudioTrack>& tracks, bool hevc,
                                         double expected_seconds, double expected_fps);

// "ffconcat version 1.0", then "file '…'" and "duration 1" per copy. A "'" in a path is closed,
// escaped and reopened ('\'') so that any folder name reads back; "\" becomes "/".
std::string concat_list(const std::vector<std::filesystem::path>& copies);

// What a save takes from its session.
struct SnapshotContext {
  std::filesystem::path buffer_dir;
  std::uint32_t n = 60;  // seconds, clamped to 15..1800
  std::chrono::steady_clock::time_point loop_start;
  std::optional<std::string> save_dir;
  recorder::VideoCodec codec = recorder::VideoCodec::H264;
  std::uint32_t fps = 60, width = 1920, height = 1080;
  bool mic_off = false;
  std::string file_template;
  std::filesystem::path ffmpeg;
  std::shared_ptr<ReplayShared> shared;
  std::uint64_t generation = 0;
  // Once the writing stopped on a full disk: the segments to save from (the segment muxer rewrites
  // its list with every segment, and on a full disk the rewrite leaves it empty), and a folder on
  // another disk for the save's own copies (the buffer's disk has no room for them).
  std::shared_ptr<const ReplaySegmentList> held;
  std::filesystem::path work_dir;
};

// One save of the running buffer: the saved path (with its warnings) or the error text. Leaves the
// phase exporting while it runs and restores it (unless a newer session took over).
SaveReply snapshot_export(const SnapshotContext& ctx);

#ifdef VARO_TEST_BUILD
namespace testing {
// Replaces the join's time limit (none: the rule again).
void set_time_limit(std::optional<std::chrono::seconds> limit);
// Runs between reading the list and copying the segments (the ring wrapping over them meanwhile).
void set_before_copy(std::function<void()> hook);
}  // namespace testing
#endif

}  // namespace varo::replay::exports
