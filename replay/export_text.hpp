#pragma once
// What ffmpeg prints about a saved replay, read as text: its description of the file and the clock
// of a measuring run. Pure, so that it can be fed anything.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace varo::replay::exports {

struct ReplayProbe {
  std::optional<double> duration;
  std::optional<double> fps;
  std::optional<double> tbr;
  std::uint64_t audio_streams = 0;
  std::uint64_t video_streams = 0;
  bool timed_out = false;
};

// "h:m:s" (more pieces ignored); none for fewer pieces or one that is not a number.
std::optional<double> parse_clock(std::string_view text);
// What "ffmpeg -i file" printed about the file.
ReplayProbe parse_probe(std::string_view text, bool timed_out);
// The last readable "time=" of a null-muxer run.
std::optional<double> parse_measure(std::string_view text);

// What one ffprobe pass (`-show_entries stream=codec_type,avg_frame_rate,r_frame_rate,duration:
// format=duration -of compact`) printed: the description and each stream's own duration, the
// audio ones in the file's order.
struct StreamDurations {
  ReplayProbe probe;
  std::optional<double> video_seconds;
  std::vector<std::optional<double>> audio_seconds;
};
StreamDurations parse_ffprobe(std::string_view text, bool timed_out);

}  // namespace varo::replay::exports
