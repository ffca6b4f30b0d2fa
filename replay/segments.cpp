#include "replay/segments.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "core/io.hpp"
#include "core/text.hpp"
#include "media/encode/ffmpeg_text.hpp"

namespace varo::replay {

namespace {
std::optional<double> number(std::string_view piece) {
  return recorder::ffmpeg_file::parse_number(text::trim_unicode(piece));
}
}  // namespace

std::vector<ReplaySegment> parse_segment_lines(std::string_view text) {
  std::vector<ReplaySegment> out;
  std::string_view rest = text;
  while (auto raw = recorder::ffmpeg_file::next_line(rest)) {
    const std::string_view line = text::trim_unicode(*raw);
    if (line.empty()) continue;
    const auto c2 = line.rfind(',');
    if (c2 == std::string_view::npos || c2 == 0) continue;
    const auto c1 = line.rfind(',', c2 - 1);
    if (c1 == std::string_view::npos) continue;
    const auto start = number(line.substr(c1 + 1, c2 - c1 - 1));
    const auto end = number(line.substr(c2 + 1));
    if (!start || !end || *end < *start) continue;
    out.push_back({std::string(text::trim_unicode(line.substr(0, c1))), *start, *end});
  }
  return out;
}

namespace session {

ReplaySegmentList read_segment_list(const std::filesystem::path& dir) {
  ReplaySegmentList list;
  auto bytes = io::read_file((dir / "list.csv").c_str());
  if (!bytes || !text::is_valid_utf8(*bytes)) return list;
  for (auto& seg : parse_segment_lines(*bytes)) {
    // The entry itself, not what a link points to: a link in the buffer folder is not a segment.
    struct stat st{};
    const bool usable = !seg.name.empty() && seg.name.find('/') == std::string::npos && seg.name != "." &&
                        seg.name != ".." && ::lstat((dir / seg.name).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                        st.st_size > 0;
    if (!usable) {
      ++list.skipped;
      continue;
    }
    list.total_bytes += static_cast<std::uint64_t>(st.st_size);
    list.segments.push_back(std::move(seg));
  }
  if (!list.segments.empty())
    list.span_seconds = static_cast<float>(std::max(0.0, list.segments.back().end - list.segments.front().start));
  return list;
}

}  // namespace session
}  // namespace varo::replay
