#include "recorder/merge.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/applog.hpp"
#include "core/error_detail.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "media/encode/encoder_process.hpp"
#include "media/encode/ffmpeg_args.hpp"
#include "media/encode/ffmpeg_command.hpp"
#include "media/encode/file_ops.hpp"
#include "media/encode/mp4_boxes.hpp"

namespace varo::recorder::ffmpeg_file {
namespace fs = std::filesystem;

using media::encode::file_ops::size_of;

std::optional<TrackLengths> track_lengths(const fs::path& file, const std::vector<std::string>& names) {
  const auto tracks = media::encode::mp4::tracks_of_file(file);
  if (!tracks) return std::nullopt;
  TrackLengths out;
  for (const auto& t : *tracks)
    if (t.handler == "vide" && t.seconds > 0) {
      out.picture = t.seconds;
      break;
    }
  if (out.picture <= 0) return std::nullopt;
  std::size_t k = 0;
  for (const auto& t : *tracks) {
    if (t.handler != "soun") continue;
    std::string name = k < names.size() ? names[k] : fmt::format("音轨 {}", k + 1);
    ++k;
    if (t.seconds > 0) out.sound.push_back({std::move(name), t.seconds});
  }
  if (out.sound.empty()) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string>> track_length_warnings(const fs::path& file,
                                                              const std::vector<std::string>& names) {
  const auto lengths = track_lengths(file, names);
  if (!lengths) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& t : lengths->sound)
    if (auto w = media::encode::ffmpeg_file::duration_warning(lengths->picture, t.seconds))
      out.push_back(fmt::format("{}：{}", t.name, *w));
  return out;
}

std::uint64_t copy_time_limit(std::uint64_t input_bytes) {
  const std::uint64_t n = input_bytes / 20'971'520;
  return std::min<std::uint64_t>(std::max<std::uint64_t>(n, 10), 3590) + 10;
}

fs::path remux(const fs::path& ffmpeg, const fs::path& input, const fs::path& output) {
  const auto bytes = size_of(input);
  const std::uint64_t limit = bytes ? copy_time_limit(*bytes) : 20;
  process::Spec spec{
      .program = ffmpeg,
      .args = {"-hide_banner", "-loglevel", "error", "-y", "-i", media::encode::ffmpeg_file::file_url(input), "-map",
               "0", "-c", "copy", "-movflags", "+use_metadata_tags", media::encode::ffmpeg_file::file_url(output)}};
  spec.pipe_stdin = spec.pipe_stdout = spec.pipe_stderr = false;
  auto child = process::spawn(spec);
  if (!child) return input;
  auto code = media::encode::ffmpeg_file::poll_exit(*child, std::chrono::seconds(limit));
  if (code && *code == 0) {
    media::encode::file_ops::remove(input);
    return output;
  }
  if (!code) child->kill();
  // What a failed or cut-off copy wrote is not a recording; left behind it would pass for one.
  media::encode::file_ops::remove(output);
  return input;
}

Result<std::optional<std::string>> merge_fragments(const fs::path& ffmpeg, const fs::path& video_fragment,
                                                   const fs::path& audio_fragment, const fs::path& output,
                                                   const std::vector<std::string>& names, std::size_t default_track,
                                                   std::optional<double> cut_at) {
  const std::uint64_t limit =
      copy_time_limit(size_of(video_fragment).value_or(0) + size_of(audio_fragment).value_or(0));
  std::vector<std::string> args{"-hide_banner", "-loglevel",
                                "error",        "-y",
                                "-i",           media::encode::ffmpeg_file::file_url(video_fragment),
                                "-i",           media::encode::ffmpeg_file::file_url(audio_fragment),
                                "-map",         "0:v",
                                "-map",         "1:a",
                                "-c",           "copy",
                                "-movflags",    "+use_metadata_tags"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    args.insert(args.end(), {fmt::format("-metadata:s:a:{}", i), fmt::format("handler_name={}", names[i]),
                             fmt::format("-metadata:s:a:{}", i), fmt::format("title={}", names[i]),
                             fmt::format("-disposition:a:{}", i), i == default_track ? "default" : "0"});
  }
  if (cut_at) args.insert(args.end(), {"-t", fmt::format("{:.3f}", std::max(*cut_at, 0.0))});
  args.push_back(media::encode::ffmpeg_file::file_url(output));
  auto run = media::encode::ffmpeg_file::run_command(ffmpeg, args, limit);
  if (!run) {
    media::encode::file_ops::remove(output);
    return fail(fmt::format("音视频合并失败，半成品已删除：{}", run.error()));
  }
  if (run->exit_code != 0) {
    const std::uint64_t len = size_of(output).value_or(0);
    media::encode::file_ops::remove(output);
    const std::string said = text::trim_ascii(text::lossy_utf8(run->stderr_bytes));
    // ffmpeg's own lines go behind 详情; a full disk, the one cause a player can mend, is named first,
    // and then alone: the sentence says all there is to it, and ffmpeg's lines are in the log.
    const bool full = media::encode::mf_encoder::says_disk_full(said);
    if (full) applog::log("warn", "recorder", fmt::format("[ffmpeg] {}", said));
    return fail(text::with_detail(fmt::format("音视频合并失败：{}FFmpeg 以退出码 {} 结束，半成品 {} 字节已删除",
                                              full ? text::errno_text(ENOSPC) + "，" : std::string(),
                                              static_cast<std::int32_t>(run->exit_code), len),
                                  full ? std::string_view() : std::string_view(said)));
  }
  std::error_code ec;
  if (!fs::is_regular_file(output, ec)) return fail("合并进程成功退出，但没有生成最终文件");
  std::vector<std::string> warnings;
  auto probe = media::encode::ffmpeg_file::probe_media(ffmpeg, output);
  if (!probe) {
    warnings.push_back(fmt::format("合并已完成，但产物读回校验未完成：{}", probe.error()));
  } else {
    auto back = media::encode::ffmpeg_file::check_merged(*probe, names, default_track);
    if (back.error) {
      media::encode::file_ops::remove(output);
      return fail(*back.error);
    }
    if (back.warning) warnings.push_back(*back.warning);
  }
  if (auto per_track = track_length_warnings(output, names)) {
    warnings.insert(warnings.end(), per_track->begin(), per_track->end());
  } else if (auto w = media::encode::ffmpeg_file::duration_warning(
                 media::encode::ffmpeg_file::probe_duration(ffmpeg, video_fragment),
                 media::encode::ffmpeg_file::probe_duration(ffmpeg, audio_fragment))) {
    warnings.push_back(*w);
  }
  if (warnings.empty()) return std::optional<std::string>();
  return std::optional<std::string>(fmt::format("{}", fmt::join(warnings, "；")));
}

}  // namespace varo::recorder::ffmpeg_file
