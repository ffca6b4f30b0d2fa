#include "media/encode/ffmpeg_args.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace varo::media::encode::ffmpeg_file {
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

namespace {

constexpr const char* kTarget = "recorder";

void prefix(Args& a) { a.insert(a.end(), {"-hide_banner", "-loglevel", "warning", "-nostdin"}); }

void add(Args& a, std::initializer_list<std::string> more) { a.insert(a.end(), more); }

// Each fragment reaches the disk when it is cut: by default the muxer's output sits in a buffer
// until the end, and a crash loses everything, the file's header included.
constexpr const char* kFlushPackets = "-flush_packets";
// And a fragment is cut every tenth of a second, not only at the key frames two seconds apart: a
// crash loses the fragment being written. What the muxer holds at a crash also lags the capture by
// the encoder's delay, so with half-second fragments the last whole one ended up to half a second
// plus that delay before the crash (a kill 15 s in kept 14.5 s, at 0.25 s just the same); at a
// tenth, a few pictures go beside the delay, for 0.3 % more file.
constexpr const char* kFragDuration = "-frag_duration";
constexpr const char* kFragMicros = "100000";

bool ends_with(std::string_view s, std::string_view suffix) { return s.size() >= suffix.size() && s.ends_with(suffix); }

// The three metadata and disposition pairs of output audio stream `s`.
void stream_tags(Args& a, std::size_t s, std::string_view title, bool is_default) {
  add(a, {fmt::format("-metadata:s:a:{}", s), fmt::format("handler_name={}", title), fmt::format("-metadata:s:a:{}", s),
          fmt::format("title={}", title), fmt::format("-disposition:a:{}", s), is_default ? "default" : "0"});
}

std::string speechnorm(bool rms) {
  return rms ? "speechnorm=p=0.95:e=8:c=2:t=0.001:r=0.0005:f=0.0005:rms=0.08:l=1"
             : "speechnorm=p=0.95:e=8:c=2:t=0.001:r=0.0005:f=0.0005:l=1";
}

}  // namespace

std::string file_url(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  return "file:" + (ec ? path : abs).string();
}

std::vector<std::string> pcm_input_args(const std::string& pipe_path) {
  return {"-f", "s16le", "-ar", "48000", "-ac", "2", "-probesize", "32", "-analyzeduration", "0", "-i", pipe_path};
}

Args video_args(const EncoderJob& job, const EncoderCandidate& candidate, VideoCodec codec) {
  Args a;
  prefix(a);
  const std::uint64_t fps_n = std::max<std::uint32_t>(job.fps, 1);
  const std::string fps = std::to_string(fps_n);
  // The pipe's format is known: left to probe, ffmpeg reads seconds of it before it opens the
  // output, and a crash or an encoder stall in that time leaves no picture at all.
  add(a, {"-probesize", "32", "-analyzeduration", "0"});
  switch (job.input) {
    case VideoInputKind::raw_nv12:
      add(a, {"-f", "rawvideo", "-pix_fmt", "nv12", "-s", fmt::format("{}x{}", job.width, job.height), "-r", fps, "-i",
              "pipe:0"});
      break;
    // The encoder's stream comes in MPEG-TS with the pictures' times, which a rate change keeps.
    case VideoInputKind::h264_stream:
    case VideoInputKind::hevc_stream: add(a, {"-f", "mpegts", "-i", "pipe:0"}); break;
  }
  if (job.input != VideoInputKind::raw_nv12) {
    add(a, {"-c:v", "copy"});
  } else {
    const std::string_view name = candidate.name();
    add(a, {"-c:v", std::string(name)});
    a.insert(a.end(), candidate.extra_args().begin(), candidate.extra_args().end());
    // x264's frame threads each hold a picture back (24 of them on 16 cores, with as many again
    // in its look-ahead: most of a second at 30 fps), and a crash loses what they hold. A fifth of a
    // second of them keeps the throughput; sliced threads would hold nothing but halve it.
    if (name == "libx264")
      add(a, {"-threads", std::to_string(std::max<std::uint64_t>(fps_n / 5, 2)), "-x264-params", "sync-lookahead=0"});
    if (ends_with(name, "_nvenc")) {
      add(a, {"-preset", "p4", "-tune", "ull"});
    } else if (ends_with(name, "_qsv")) {
      add(a, {"-preset", "medium"});
      if (codec == VideoCodec::H264) add(a, {"-look_ahead", "1"});
    }
    const std::uint64_t rate = std::max<std::uint32_t>(job.bitrate, 1);
    const std::string x = std::to_string(rate);
    if (name == "libsvtav1") {
      add(a, {"-crf", "35", "-preset", "8"});
    } else if (ends_with(name, "_nvenc")) {
      if (job.cbr) add(a, {"-rc", "cbr", "-cq", "0", "-b:v", x, "-minrate", x, "-maxrate", x});
      else add(a, {"-rc", "vbr", "-cq", "20", "-b:v", "0", "-maxrate", x});
    } else if (ends_with(name, "_amf")) {
      if (job.cbr) add(a, {"-rc", "cbr", "-b:v", x, "-minrate", x, "-maxrate", x});
      else add(a, {"-b:v", x});
    } else if (ends_with(name, "_mf")) {
      if (job.cbr) add(a, {"-rate_control", "cbr", "-b:v", x, "-minrate", x, "-maxrate", x});
      else add(a, {"-b:v", x});
    } else {
      if (job.cbr) add(a, {"-b:v", x, "-minrate", x, "-maxrate", x});
      else add(a, {"-b:v", x});
    }
    add(a, {"-bufsize", std::to_string(2 * rate), "-g", std::to_string(2 * fps_n)});
    if (codec == VideoCodec::Hevc) add(a, {"-tag:v", "hvc1"});
  }
  add(a, {kFlushPackets, "1", "-movflags", "frag_keyframe+empty_moov", kFragDuration, kFragMicros, "-y",
          file_url(job.output)});
  return a;
}

Args audio_args(const EncoderJob& job, unsigned first_input) {
  Args a;
  const std::size_t n = job.tracks.size();
  if (n == 0) return a;
  auto input = [&](std::size_t k) { return first_input + k; };
  if (n >= 2 && job.mix) {
    std::vector<std::string> filters;
    std::string labels;
    auto m = std::find_if(job.tracks.begin(), job.tracks.end(), [](const AudioTrackInput& t) { return t.normalize; });
    for (std::size_t k = 0; k < n; ++k) {
      if (m != job.tracks.end() && static_cast<std::size_t>(m - job.tracks.begin()) == k) {
        labels += "[auto]";
        filters.push_back(fmt::format("[{}:a]{}[auto]", input(k), speechnorm(job.features.speechnorm_rms)));
      } else {
        labels += fmt::format("[{}:a]", input(k));
      }
    }
    filters.push_back(fmt::format(
        "{}amix=inputs={}:duration=longest:dropout_transition=0:normalize=0,alimiter=level=0:limit=0.95:latency=1[mix]",
        labels, n));
    std::string graph;
    for (const auto& f : filters) graph += (graph.empty() ? "" : ";") + f;
    add(a, {"-filter_complex", graph, "-map", "[mix]"});
    for (std::size_t k = 0; k < n; ++k) add(a, {"-map", fmt::format("{}:a", input(k))});
    add(a, {"-c:a", "aac", "-b:a", "192k"});
    stream_tags(a, 0, kMixTitle, true);
    for (std::size_t s = 1; s <= n; ++s) stream_tags(a, s, job.tracks[s - 1].title, false);
    return a;
  }
  for (std::size_t k = 0; k < n; ++k) add(a, {"-map", fmt::format("{}:a", input(k))});
  add(a, {"-c:a", "aac", "-b:a", "192k"});
  for (std::size_t k = 0; k < n; ++k) stream_tags(a, k, job.tracks[k].title, job.tracks[k].is_default);
  return a;
}

Args audio_process_args(const EncoderJob& job) {
  Args a;
  prefix(a);
  for (const auto& t : job.tracks) {
    auto in = pcm_input_args(t.pipe_path);
    a.insert(a.end(), in.begin(), in.end());
  }
  auto section = audio_args(job, 0);
  a.insert(a.end(), section.begin(), section.end());
  add(a, {kFlushPackets, "1", "-movflags", "empty_moov+frag_keyframe", kFragDuration, kFragMicros, "-y",
          file_url(job.output)});
  return a;
}

Args hybrid_args(const EncoderJob& job, VideoCodec codec) {
  Args a;
  prefix(a);
  add(a, {"-analyzeduration", "0", "-probesize", "32", "-thread_queue_size", "1024", "-f", "mpegts", "-i", "pipe:0"});
  for (const auto& t : job.tracks) {
    add(a, {"-thread_queue_size", "1024"});
    auto in = pcm_input_args(t.pipe_path);
    a.insert(a.end(), in.begin(), in.end());
  }
  add(a, {"-map", "0:v"});
  auto section = audio_args(job, 1);
  a.insert(a.end(), section.begin(), section.end());
  add(a, {"-c:v", "copy"});
  if (codec == VideoCodec::Hevc) add(a, {"-tag:v", "hvc1"});
  // Without the hybrid flag a plain fragmented file is written: playable up to its last fragment
  // when the program is cut off, like the hybrid one.
  add(a, {kFlushPackets, "1", "-movflags",
          job.features.hybrid_fragmented ? "+hybrid_fragmented+frag_keyframe"
                                         : "+frag_keyframe+empty_moov+default_base_moof",
          kFragDuration, kFragMicros, "-y", file_url(job.output)});
  return a;
}

FfmpegFeatures features_from_help(std::string_view mp4_help, std::string_view speechnorm_help) {
  FfmpegFeatures f;
  f.hybrid_fragmented = help_has_option(mp4_help, "hybrid_fragmented");
  f.speechnorm_rms = help_has_option(speechnorm_help, "rms");
  return f;
}

FfmpegFeatures probe_features(const fs::path& ffmpeg) {
  static std::mutex mutex;
  static std::map<fs::path, FfmpegFeatures> known;
  std::lock_guard lock(mutex);
  if (auto it = known.find(ffmpeg); it != known.end()) return it->second;
  auto help = [&](const char* topic) -> std::string {
    process::Spec spec{.program = ffmpeg, .args = {"-hide_banner", "-h", topic}};
    auto out = process::run(spec, std::chrono::seconds(10), 1 << 20);
    if (!out || out->timed_out) return {};
    return text::lossy_utf8(out->out);
  };
  const FfmpegFeatures f = features_from_help(help("muxer=mp4"), help("filter=speechnorm"));
  if (!f.hybrid_fragmented)
    applog::log("warn", kTarget,
                fmt::format("FFmpeg（{}）不支持 hybrid_fragmented，单进程录制改用 "
                            "+frag_keyframe+empty_moov+default_base_moof",
                            ffmpeg.string()));
  if (!f.speechnorm_rms)
    applog::log(
        "warn", kTarget,
        fmt::format("FFmpeg（{}）的 speechnorm 不支持 rms 参数，麦克风响度归一改用不带 rms 的参数", ffmpeg.string()));
  known.emplace(ffmpeg, f);
  return f;
}

}  // namespace varo::media::encode::ffmpeg_file
