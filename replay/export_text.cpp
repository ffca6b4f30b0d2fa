#include "replay/export_text.hpp"

#include <string>
#include <vector>

#include "core/text.hpp"
#include "media/encode/ffmpeg_text.hpp"

namespace varo::replay::exports {

using recorder::ffmpeg_file::next_line;
using recorder::ffmpeg_file::parse_number;

namespace {

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::optional<double> unit_value(std::string_view piece, std::string_view unit) {
  return parse_number(text::trim_unicode(piece.substr(0, piece.size() - unit.size())));
}

}  // namespace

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

ReplayProbe parse_probe(std::string_view text, bool timed_out) {
  ReplayProbe p;
  p.timed_out = timed_out;
  std::string_view rest = text;
  while (auto line = next_line(rest)) {
    if (auto d = line->find("Duration:"); d != std::string_view::npos) {
      if (!p.duration) {
        std::string_view after = line->substr(d + 9);
        after = after.substr(0, after.find("Duration:"));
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
    const auto cut = text.find_first_of("\r\n", from);
    const std::string_view piece = text.substr(from, cut == std::string_view::npos ? std::string_view::npos : cut - from);
    for (auto token : text::split_unicode_ws(piece))
      if (token.starts_with("time="))
        if (auto v = parse_clock(token.substr(5))) last = v;
    if (cut == std::string_view::npos) break;
    from = cut + 1;
  }
  return last;
}

}  // namespace varo::replay::exports
