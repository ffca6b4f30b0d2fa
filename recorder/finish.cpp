#include "recorder/finish.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/applog.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "media/encode/children.hpp"
#include "media/encode/ffmpeg_args.hpp"
#include "media/encode/ffmpeg_command.hpp"
#include "media/encode/file_ops.hpp"
#include "media/encode/mp4_boxes.hpp"
#include "recorder/merge.hpp"

namespace varo::recorder::ffmpeg_file {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTarget = "recorder";
constexpr std::uintmax_t kContentBytes = 4096;
// The audio process is given up when it has done nothing for this long, and in any case after the
// cap; a track that ends more than the tolerance before the picture is told as cut.
constexpr std::chrono::seconds kAudioStall{8};
constexpr std::chrono::seconds kAudioCap{60};
constexpr double kTolerance = 0.3;

struct Warnings {
  std::vector<std::string> list;
  void add(std::string text, bool logged) {
    if (logged) applog::log("warn", kTarget, text);
    list.push_back(std::move(text));
  }
};

// More than five error lines in the first three seconds of picture: the file is likely damaged.
std::optional<std::string> decode_check(const fs::path& ffmpeg, const fs::path& file) {
  auto run = media::encode::ffmpeg_file::run_command(
      ffmpeg,
      {"-hide_banner", "-v", "error", "-i", media::encode::ffmpeg_file::file_url(file), "-t", "3", "-an", "-f", "null",
       "-"},
      20);
  if (!run) return std::nullopt;
  const std::string out = text::lossy_utf8(run->stderr_bytes);
  std::string_view rest = out;
  std::size_t count = 0;
  std::string first;
  while (auto line = media::encode::ffmpeg_file::next_line(rest)) {
    std::string t = text::trim_ascii(*line);
    if (t.empty()) continue;
    if (count++ == 0) first = std::move(t);
  }
  if (count <= 5) return std::nullopt;
  return fmt::format(
      "产物解码自检发现 {} 条错误（抽查前 {} 秒）：画面可能损坏。首条：{}——建议降低码率/帧率后重录，或用其他播放器交叉验证",
      count, 3, first);
}

// The audio process writes out what it still holds once its pipes have closed; on a loaded machine
// that takes longer than the eight seconds it is given when it does nothing, so it is waited for as
// long as it works (within a minute). True when it had to be ended.
bool reap_audio_process(media::encode::ffmpeg_file::EncoderProcess& audio, const fs::path& fragment, Warnings& w) {
  media::encode::children::forget_child(audio.pid());
  auto code = media::encode::ffmpeg_file::poll_exit(audio.process(), {kAudioStall, kAudioCap, fragment});
  if (!code) {
    audio.process().kill();
    return true;
  }
  if (*code != 0) {
    audio.settle_stderr(1s);
    const std::string inner = media::encode::mf_encoder::reports_disk_full(audio.stderr_tail())
                                  ? text::errno_text(ENOSPC)
                                  : media::encode::mf_encoder::stderr_tail_text(audio.stderr_tail());
    w.add(fmt::format("音频进程收尾异常：{}", inner), true);
  }
  return false;
}

// What an audio process ended before its time left of each track, judged against the picture of
// the finished file: a track that stops short is named with the seconds it lacks; only one that
// reaches the picture's end may be told to play to its last fragment.
std::string cut_audio_text(const std::optional<fs::path>& final_file, const std::vector<std::string>& names) {
  constexpr std::string_view kWhole = "音频进程收尾超时，已强制结束（音频可播到最后一片）";
  const auto lengths = final_file ? track_lengths(*final_file, names) : std::nullopt;
  if (!lengths) return std::string(kWhole);
  std::vector<std::string> short_tracks;
  for (const auto& t : lengths->sound)
    if (lengths->picture - t.seconds > kTolerance)
      short_tracks.push_back(fmt::format("{}缺最后 {:.1f} 秒（{:.1f} / {:.1f} 秒）", t.name,
                                         lengths->picture - t.seconds, t.seconds, lengths->picture));
  if (short_tracks.empty()) return std::string(kWhole);
  return fmt::format("音频进程收尾超时，已强制结束：{}", fmt::join(short_tracks, "，"));
}

}  // namespace

void cut_partial_tail(const fs::path& file) {
  if (!media::encode::file_ops::present(file)) return;
  if (auto cut = media::encode::mp4::cut_to_whole(file); !cut) applog::log("warn", kTarget, cut.error());
}

bool has_content(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(fs::status(file, ec))) return false;
  const auto n = fs::file_size(file, ec);
  if (ec || n >= kContentBytes) return true;
  // Two seconds of a still window came to 3.6 KB: judged by size alone, the recording was
  // thrown away as one that never got a picture.
  const auto layout = media::encode::mp4::scan_file(file);
  if (!layout || !layout->file_type || !layout->movie_header) return false;
  if (layout->fragmented) return layout->fragments > 0;
  const auto tracks = media::encode::mp4::tracks_of_file(file);
  return tracks && std::ranges::any_of(*tracks, [](const media::encode::mp4::Track& t) { return t.seconds > 0; });
}

FinishOutcome finish(FinishJob job) {
  FinishOutcome out;
  Warnings w;
  if (job.single_process) {
    if (!media::encode::file_ops::present(job.output_path)) {
      out.warnings.push_back("录制进程没有产出文件");
      return out;
    }
    cut_partial_tail(job.output_path);
    if (!has_content(job.output_path)) {
      media::encode::file_ops::remove(job.output_path);
      out.warnings.push_back("录制未能写入任何画面（只有封装头）");
      return out;
    }
    if (auto warning = decode_check(job.ffmpeg_path, job.output_path)) w.add(*warning, true);
    // One process wrote picture and sound: a track it ended short is told as a merge tells it.
    if (auto per_track = track_length_warnings(job.output_path, job.track_names))
      for (auto& t : *per_track) w.add(std::move(t), true);
    out.final_path = job.output_path;
    out.warnings = std::move(w.list);
    return out;
  }

  bool audio_cut = false;
  if (job.audio_process) {
    audio_cut = reap_audio_process(*job.audio_process, job.audio_fragment, w);
    job.audio_process.reset();
  }
  cut_partial_tail(job.video_fragment);
  cut_partial_tail(job.audio_fragment);
  const bool video = has_content(job.video_fragment);
  const bool audio = has_content(job.audio_fragment);
  if (video && audio) {
    auto merged = merge_fragments(job.ffmpeg_path, job.video_fragment, job.audio_fragment, job.output_path,
                                  job.track_names, job.default_track);
    if (merged) {
      if (*merged) w.add(**merged, true);
      media::encode::file_ops::remove(job.video_fragment);
      media::encode::file_ops::remove(job.audio_fragment);
      out.final_path = job.output_path;
    } else {
      w.add(fmt::format("{}；已回退为无声视频；音频源片段保留：{}", merged.error(), paths::display(job.audio_fragment)),
            true);
      out.final_path = remux(job.ffmpeg_path, job.video_fragment, job.output_path);
    }
  } else if (video) {
    if (!job.track_names.empty()) w.add("音频片段没有内容，本次录像只有画面（音频轨缺失）", true);
    out.final_path = remux(job.ffmpeg_path, job.video_fragment, job.output_path);
  } else if (audio) {
    media::encode::file_ops::remove(job.video_fragment);
    w.add(fmt::format("没有可用画面，但有内容的音频片段已保留：{}", paths::display(job.audio_fragment)), false);
  } else {
    media::encode::file_ops::remove(job.video_fragment);
    media::encode::file_ops::remove(job.audio_fragment);
  }
  if (audio_cut) {
    // First, as it happened first; told once the file it speaks of is made.
    const std::string text = fmt::format("音频进程收尾异常：{}", cut_audio_text(out.final_path, job.track_names));
    applog::log("warn", kTarget, text);
    w.list.insert(w.list.begin(), text);
  }
  out.warnings = std::move(w.list);
  return out;
}

}  // namespace varo::recorder::ffmpeg_file
