#include "replay/segment_writer.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "media/encode/ffmpeg_args.hpp"

namespace varo::replay::session {

namespace {
bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// The segment muxer expands "%" in the whole pattern; a "%" in the folder must stay a "%".
std::string segment_pattern(const std::filesystem::path& dir) {
  std::string folder;
  for (char c : media::encode::ffmpeg_file::file_url(dir)) {
    folder += c;
    if (c == '%') folder += '%';
  }
  return folder + "/seg_%04d.ts";
}
}  // namespace

std::vector<std::string> segment_writer_args(const SegmentWriterInput& in) {
  std::vector<std::string> a{"-hide_banner", "-loglevel", "warning", "-nostdin"};
  const std::string fps = std::to_string(in.fps);
  a.insert(a.end(), {"-f", "rawvideo", "-pix_fmt", "nv12", "-s", fmt::format("{}x{}", in.width, in.height), "-r", fps,
                     "-i", "pipe:0"});
  for (const auto& pipe : in.audio_inputs) {
    auto pcm = media::encode::ffmpeg_file::pcm_input_args(pipe);
    // While the encoder fills its first frames ffmpeg takes no sound; a deep input queue holds the
    // tracks meanwhile, or their pipes fill and the first seconds of sound are lost.
    pcm.insert(pcm.end() - 2, {"-thread_queue_size", "1024"});
    a.insert(a.end(), pcm.begin(), pcm.end());
  }
  const std::string_view name = in.encoder.name();
  a.insert(a.end(), {"-c:v", std::string(name)});
  const auto extra_from = a.size();
  a.insert(a.end(), in.encoder.extra_args().begin(), in.encoder.extra_args().end());
  if (!in.preset.empty())
    for (auto i = extra_from; i + 1 < a.size(); ++i)
      if (a[i] == "-preset") a[i + 1] = in.preset;
  if (ends_with(name, "_nvenc")) {
    a.insert(a.end(), {"-preset", "p4", "-tune", "ull"});
  } else if (ends_with(name, "_qsv")) {
    a.insert(a.end(), {"-preset", "medium"});
    if (in.encoder.codec == media::encode::VideoCodec::H264) a.insert(a.end(), {"-look_ahead", "1"});
  }
  a.insert(a.end(), {"-g", fps, "-keyint_min", fps, "-no-scenecut", "1"});
  const std::uint64_t mbps = std::max<std::uint32_t>(in.bitrate_mbps, 1);
  const std::string bps = std::to_string(mbps * 1'000'000);
  if (!in.cbr) {
    if (ends_with(name, "_nvenc")) a.insert(a.end(), {"-rc", "vbr", "-cq", "20", "-b:v", "0", "-maxrate", bps});
    else a.insert(a.end(), {"-b:v", bps});
  } else {
    if (ends_with(name, "_nvenc")) a.insert(a.end(), {"-rc", "cbr", "-cq", "0"});
    else if (ends_with(name, "_amf")) a.insert(a.end(), {"-rc", "cbr"});
    else if (ends_with(name, "_mf")) a.insert(a.end(), {"-rate_control", "cbr"});
    a.insert(a.end(), {"-b:v", bps, "-minrate", bps, "-maxrate", bps});
  }
  a.insert(a.end(), {"-bufsize", std::to_string(mbps * 2'000'000)});
  a.insert(a.end(), {"-map", "0"});
  for (std::size_t i = 1; i <= in.audio_inputs.size(); ++i) a.insert(a.end(), {"-map", std::to_string(i)});
  if (!in.audio_inputs.empty()) a.insert(a.end(), {"-c:a", "aac", "-b:a", "192k"});
  // Each packet goes to the open segment as it is muxed: a save takes that segment up to its last
  // whole unit, and at a low rate the muxer's write buffer would otherwise hold most of a second.
  // Each sound frame is a packet of its own (but for a quiet moment's, which the muxer still packs),
  // so that a save can join two writers' sound frame by frame.
  if (in.ts_offset > 0) a.insert(a.end(), {"-output_ts_offset", fmt::format("{:.6f}", in.ts_offset)});
  a.insert(a.end(), {"-f", "segment", "-segment_time", "1", "-segment_wrap", std::to_string(in.ring_wrap),
                     "-segment_format", "mpegts", "-segment_format_options", "flush_packets=1:pes_payload_size=0",
                     "-reset_timestamps", "0", "-segment_list", (in.buffer_dir / in.list_name).string(),
                     "-segment_list_type", "csv", "-segment_list_size", std::to_string(in.ring_list)});
  if (in.start_number != 0) a.insert(a.end(), {"-segment_start_number", std::to_string(in.start_number)});
  a.insert(a.end(), {"-y", segment_pattern(in.buffer_dir)});
  return a;
}

RingPosition position_after(RingPosition start, std::uint32_t fps, std::uint64_t frames, std::uint64_t wrap) {
  const std::uint64_t rate = std::max<std::uint32_t>(fps, 1);
  const std::uint64_t ring = std::max<std::uint64_t>(wrap, 1);
  const std::uint64_t segments = (frames + rate - 1) / rate;
  return {(start.number + segments) % ring, start.seconds + static_cast<double>(frames) / static_cast<double>(rate)};
}

std::optional<double> time_line_start(const ReplaySegmentList& own, double ts_offset) {
  if (own.segments.empty()) return std::nullopt;
  const double seconds = own.segments.back().end - ts_offset;
  const double moved = seconds - std::round(seconds);
  if (seconds < 0.5 || std::abs(moved) >= 0.45) return std::nullopt;
  return ts_offset + moved;
}

}  // namespace varo::replay::session
