#pragma once
// Short ffmpeg commands of the closing work (merge, remux, checks) with a time limit, and what
// ffmpeg prints about a media file: whether it could be read, its duration, its audio streams.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "media/encode/ffmpeg_text.hpp"

namespace varo::media::encode::ffmpeg_file {

struct CommandOutput {
  std::uint32_t exit_code = 0;
  std::string stderr_bytes;  // everything the process wrote to standard error
};

// Runs the program to its end or to the limit (then it is ended and waited for); standard input
// and output discarded, standard error collected in full by the thread "varo-rec-command-err".
// The exit code is not judged.
Result<CommandOutput> run_command(const std::filesystem::path& program, const std::vector<std::string>& args,
                                  std::uint64_t timeout_secs);

// The text ffmpeg prints for "-i <file>"; "FFmpeg 未能读取媒体信息：{}" when it holds no "Input #".
// The child is ended only when it spins (far more CPU than a read needs), when its CPU time stands
// still for long (blocked), or at an outer cap of minutes: a busy machine does not fail a good file.
Result<std::string> probe_media(const std::filesystem::path& ffmpeg, const std::filesystem::path& file);
std::optional<double> probe_duration(const std::filesystem::path& ffmpeg, const std::filesystem::path& file);
// The names the recorder gives to one, two or three audio streams; empty for any other count.
std::vector<std::string> default_track_names(const std::filesystem::path& ffmpeg, const std::filesystem::path& file);

}  // namespace varo::media::encode::ffmpeg_file
