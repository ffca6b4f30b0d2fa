/*
 * Reads the muxer's CSV segment lists and checks their entries against the files in the buffer
 * folder, giving the usable segments with their total size and time span. Text is split into
 * entries, each entry is tested with lstat, and the span is computed last, from what remained.
 * When a session has replaced its writer, the earlier writers' surviving entries are put before
 * the current writer's and the result is trimmed to the ring's size.
 */
#include "replay/segments.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/io.hpp"
#include "core/state_file.hpp"
#include "core/text.hpp"
#include "media/encode/ffmpeg_text.hpp"

namespace varo::replay {

// One short line per segment of the buffer's length; what stands under the name and is no list
// goes aside, so the muxer can start a new one.
const state_file::Kind kSegmentListKind{"list.csv", "回放分段列表", "replay", 4u << 20};

namespace {
std::optional<double> number(std::string_view piece) {
  return media::encode::ffmpeg_file::parse_number(text::trim_unicode(piece));
}
}  // namespace

std::vector<ReplaySegment> parse_segment_lines(std::string_view text) {
  std::vector<ReplaySegment> out;
  std::string_view rest = text;
  while (auto raw = media::encode::ffmpeg_file::next_line(rest)) {
    const std::string_view line = text::trim_unicode(*raw);
    if (line.empty()) continue;
    // The fields are found from the right, so "a,b.ts,1.0,2.0" gives the name "a,b.ts", start 1
    // and end 2. A comma at position 0 is refused because c2 - 1 would wrap round.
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

std::optional<std::uint64_t> segment_number(std::string_view name) {
  if (!name.starts_with("seg_") || !name.ends_with(".ts")) return std::nullopt;
  const std::string_view digits = name.substr(4, name.size() - 7);
  // Nine digits at most keep the sum far from overflow; "seg_0012.ts" leaves "0012", hence 12.
  if (digits.size() < 4 || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  return n;
}

std::string segment_name(std::uint64_t number) { return fmt::format("seg_{:04}.ts", number); }

namespace session {

namespace {
// Adds the entry when its file is a segment: the entry itself, not what a link points to (a link
// in the buffer folder is not a segment).
void add_usable(ReplaySegmentList& list, const std::filesystem::path& dir, ReplaySegment seg) {
  struct stat st {};
  const bool usable = !seg.name.empty() && seg.name.find('/') == std::string::npos && seg.name != "." &&
                      seg.name != ".." && ::lstat((dir / seg.name).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                      st.st_size > 0;
  if (!usable) {
    ++list.skipped;
    return;
  }
  list.total_bytes += static_cast<std::uint64_t>(st.st_size);
  list.segments.push_back(std::move(seg));
}

// Gaps between segments count too. Run it again after changing either end of the list.
void set_span(ReplaySegmentList& list) {
  list.span_seconds = list.segments.empty()
                          ? 0.0f
                          : static_cast<float>(std::max(0.0, list.segments.back().end - list.segments.front().start));
}
}  // namespace

ReplaySegmentList read_segment_list(const std::filesystem::path& dir) { return read_segment_list(dir, "list.csv"); }

ReplaySegmentList read_segment_list(const std::filesystem::path& dir, std::string_view list_name) {
  ReplaySegmentList list;
  auto bytes = state_file::read(kSegmentListKind, dir / list_name);
  if (!bytes.has_text() || !text::is_valid_utf8(bytes.text)) return list;
  for (auto& seg : parse_segment_lines(bytes.text)) add_usable(list, dir, std::move(seg));
  set_span(list);
  return list;
}

ReplaySegmentList read_segment_list(const std::filesystem::path& dir, const CarriedSegments& carried) {
  ReplaySegmentList own = read_segment_list(dir, carried.list_name);
  // The listed start of 0 gives way to the real one: with first_start 42, an entry from 0 to 43
  // becomes 42 to 43. The min keeps the start from passing the end.
  if (!own.segments.empty() && own.segments.front().start < carried.first_start) {
    own.segments.front().start = std::min(carried.first_start, own.segments.front().end);
    set_span(own);
  }
  if (carried.entries.empty()) return own;
  const std::uint64_t wrap = std::max<std::uint64_t>(carried.wrap, 1);
  // The slot being written is not listed yet, so it is worked out: the one after the last listed,
  // or the first number when none is. With wrap 33, seg_0032 is followed by 0, and a carried
  // seg_0000 is left out.
  std::uint64_t writing = carried.first_number % wrap;
  if (!own.segments.empty())
    if (auto last = segment_number(own.segments.back().name)) writing = (*last + 1) % wrap;
  auto overwritten = [&](const ReplaySegment& seg) {
    const auto n = segment_number(seg.name);
    if (n && *n % wrap == writing) return true;
    return std::any_of(own.segments.begin(), own.segments.end(),
                       [&](const ReplaySegment& o) { return o.name == seg.name; });
  };
  ReplaySegmentList list;
  list.skipped = own.skipped;
  for (const auto& seg : carried.entries)
    if (!overwritten(seg)) add_usable(list, dir, seg);
  // These were checked when own was read, so they are appended as they are.
  for (auto& seg : own.segments) list.segments.push_back(std::move(seg));
  list.total_bytes += own.total_bytes;
  // The oldest stand first, so the surplus leaves from the front: 35 entries with wrap 33 lose
  // two. Their sizes are taken off before the erase, and the min stops the unsigned total from
  // wrapping if a file has grown since it was counted.
  if (list.segments.size() > wrap) {
    const auto extra = list.segments.size() - wrap;
    for (std::size_t i = 0; i < extra; ++i) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(dir / list.segments[i].name, ec);
      if (!ec) list.total_bytes -= std::min<std::uint64_t>(size, list.total_bytes);
    }
    list.segments.erase(list.segments.begin(), list.segments.begin() + static_cast<std::ptrdiff_t>(extra));
  }
  set_span(list);
  return list;
}

}  // namespace session
}  // namespace varo::replay
