/*
 * Turns the text that ffmpeg and ffprobe print into numbers for the export checks; it runs no
 * process and keeps no state between calls. One parser reads ffmpeg's stream description, one its
 * progress times, and one ffprobe's lines of fields parted by bars. The two ffmpeg parsers share
 * the clock reader, while ffprobe's durations are read as plain seconds. A value that cannot be
 * read stays empty rather than becoming zero, so callers can tell unknown from none.
 */
#include "replay/export_text.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "media/encode/ffmpeg_text.hpp"

namespace varo::replay::exports {

using media::encode::ffmpeg_file::next_line;
using media::encode::ffmpeg_file::parse_number;

namespace {

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// The piece must end with the unit, as the callers check first: on a shorter piece the subtraction
// would wrap around. "59.94 fps" gives 59.94.
std::optional<double> unit_value(std::string_view piece, std::string_view unit) {
  return parse_number(text::trim_unicode(piece.substr(0, piece.size() - unit.size())));
}

}  // namespace

// Needs hours, minutes and seconds: "01:02:03.5" gives 3600 + 120 + 3.5 = 3723.5, while "N/A"
// splits into one piece and gives none.
std::optional<double> parse_clock(std::string_view t) {
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  while (pieces.size() < 3) {
    const auto c = t.find(':', from);
    pieces.push_back(t.substr(from, c == std::string_view::npos ? std::string_view::npos : c - from));
    if (c == std::string_view::npos) break;
    from = c + 1;
  }
  if (pieces.size() < 3) return std::nullopt;
  const auto h = parse_number(text::trim_unicode(pieces[0]));
  const auto m = parse_number(text::trim_unicode(pieces[1]));
  const auto s = parse_number(text::trim_unicode(pieces[2]));
  if (!h || !m || !s) return std::nullopt;
  return *h * 3600 + *m * 60 + *s;
}

// A run that timed out is parsed all the same, so whatever it printed before then still counts.
ReplayProbe parse_probe(std::string_view text, bool timed_out) {
  ReplayProbe p;
  p.timed_out = timed_out;
  std::string_view rest = text;
  while (auto line = next_line(rest)) {
    if (auto d = line->find("Duration:"); d != std::string_view::npos) {
      // The first readable duration wins; one that fails to parse leaves the field empty for a
      // later line to fill.
      if (!p.duration) {
        std::string_view after = line->substr(d + 9);
        after = after.substr(0, after.find("Duration:"));
        // Leaves just the clock: " 00:00:10.50, start: 0.0" becomes " 00:00:10.50".
        after = after.substr(0, after.find(','));
        p.duration = parse_clock(text::trim_unicode(after));
      }
    } else if (line->find("Video:") != std::string_view::npos) {
      ++p.video_streams;
      std::string_view l = *line;
      for (;;) {
        const auto comma = l.find(',');
        const std::string_view piece = text::trim_unicode(l.substr(0, comma));
        std::optional<double> fps;
        // Rates come from the first piece that yields one, so a later video stream can fill a gap
        // but not replace a value.
        if (!p.fps && ends_with(piece, "fps")) fps = p.fps = unit_value(piece, "fps");
        if (!fps && !p.tbr && ends_with(piece, "tbr")) p.tbr = unit_value(piece, "tbr");
        if (comma == std::string_view::npos) break;
        l.remove_prefix(comma + 1);
      }
    } else if (line->find("Audio:") != std::string_view::npos) {
      ++p.audio_streams;
    }
  }
  return p;
}

std::optional<double> parse_measure(std::string_view text) {
  std::optional<double> last;
  std::size_t from = 0;
  while (from <= text.size()) {
    // Splits at carriage returns too, since ffmpeg rewrites its progress line in place with them.
    const auto cut = text.find_first_of("\r\n", from);
    const std::string_view piece =
        text.substr(from, cut == std::string_view::npos ? std::string_view::npos : cut - from);
    for (auto token : text::split_unicode_ws(piece))
      if (token.starts_with("time="))
        if (auto v = parse_clock(token.substr(5))) last = v;
    if (cut == std::string_view::npos) break;
    from = cut + 1;
  }
  return last;
}

namespace {

// "60/1", "30000/1001"; none for "0/0", a zero denominator or anything else.
std::optional<double> parse_rate(std::string_view v) {
  const auto slash = v.find('/');
  if (slash == std::string_view::npos) return parse_number(v);
  const auto num = parse_number(v.substr(0, slash));
  const auto den = parse_number(v.substr(slash + 1));
  if (!num || !den || *den <= 0 || *num <= 0) return std::nullopt;
  return *num / *den;
}

}  // namespace

StreamDurations parse_ffprobe(std::string_view text, bool timed_out) {
  StreamDurations d;
  d.probe.timed_out = timed_out;
  std::string_view rest = text;
  while (auto line = next_line(rest)) {
    std::string_view l = text::trim_unicode(*line);
    const auto bar = l.find('|');
    const std::string_view section = l.substr(0, bar);
    if (bar == std::string_view::npos || (section != "stream" && section != "format")) continue;
    // Fields are gathered before use, so their order within the line does not matter.
    std::string_view type, avg, real, duration;
    for (l.remove_prefix(bar + 1);;) {
      const auto next = l.find('|');
      const std::string_view field = l.substr(0, next);
      const auto eq = field.find('=');
      if (eq != std::string_view::npos) {
        const std::string_view key = field.substr(0, eq), value = field.substr(eq + 1);
        if (key == "codec_type") type = value;
        else if (key == "avg_frame_rate") avg = value;
        else if (key == "r_frame_rate") real = value;
        else if (key == "duration") duration = value;
      }
      if (next == std::string_view::npos) break;
      l.remove_prefix(next + 1);
    }
    const std::optional<double> seconds = duration == "N/A" ? std::nullopt : parse_number(duration);
    // Drops negative, infinite and NaN durations; zero is kept.
    const auto usable = [](std::optional<double> v) { return v && std::isfinite(*v) && *v >= 0 ? v : std::nullopt; };
    if (section == "format") {
      if (!d.probe.duration) d.probe.duration = usable(seconds);
    } else if (type == "video") {
      if (++d.probe.video_streams == 1) {
        d.probe.fps = parse_rate(avg);
        d.probe.tbr = parse_rate(real);
        d.video_seconds = usable(seconds);
      }
    } else if (type == "audio") {
      ++d.probe.audio_streams;
      // An unknown length is still pushed, so entry i stays with the i-th audio stream.
      d.audio_seconds.push_back(usable(seconds));
    }
  }
  return d;
}

}  // namespace varo::replay::exports
