/*
 * Turns ffmpeg's printed text into values and verdicts, and keeps no state between calls. Most
 * readers walk the text with next_line, which shortens the caller's view by one line each time,
 * and read a line by its words, its prefix or its first colon. check_merged instead cuts the text
 * into one section per stream, since a track's name is printed on lines below its "Stream #" line.
 * Returned views point into the text passed in, so that text must outlive them.
 */
#include "media/encode/ffmpeg_text.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/error_detail.hpp"
#include "core/text.hpp"

namespace varo::media::encode::ffmpeg_file {

namespace {

std::string_view trim_view(std::string_view s) {
  // Spelled out rather than std::isspace, which depends on the locale and is undefined for
  // negative char values such as the bytes of UTF-8 track names.
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trim_start(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// The pieces of the text after each "Stream #", each up to the next one.
std::vector<std::string_view> stream_sections(std::string_view text) {
  constexpr std::string_view kMark = "Stream #";
  std::vector<std::string_view> out;
  auto pos = text.find(kMark);
  while (pos != std::string_view::npos) {
    const auto start = pos + kMark.size();
    const auto next = text.find(kMark, start);
    out.push_back(text.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start));
    pos = next;
  }
  return out;
}

// Splits at the first colon only, so a title that itself holds colons is compared whole.
bool section_names_track(std::string_view section, std::string_view name) {
  std::string_view rest = section;
  while (auto line = next_line(rest)) {
    const std::string_view l = trim_start(*line);
    const auto colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    if (trim_view(l.substr(0, colon)) == "handler_name" && trim_view(l.substr(colon + 1)) == trim_view(name))
      return true;
  }
  return false;
}

}  // namespace

bool says_disk_full(std::string_view ffmpeg_text) {
  return ffmpeg_text.find("No space left on device") != std::string_view::npos;
}

// Blank lines are skipped without counting towards the three: "a\n\nb\nc\nd" gives "a / b / c".
std::string failure_text(std::string_view sentence, std::string_view ffmpeg_said) {
  std::string_view rest = trim_view(ffmpeg_said);
  std::string lines;
  for (int n = 0; n < 3;)
    if (auto line = next_line(rest)) {
      if (trim_view(*line).empty()) continue;
      lines += (lines.empty() ? "" : " / ") + std::string(trim_view(*line));
      ++n;
    } else {
      break;
    }
  // The line that names the full disk goes behind the mark even when it is not among the first.
  if (says_disk_full(ffmpeg_said)) {
    if (!says_disk_full(lines)) {
      // Searches the untrimmed text again from its start; each match overwrites the one before, so
      // the last line naming the full disk replaces the collected ones.
      std::string_view all = ffmpeg_said;
      while (auto line = next_line(all))
        if (says_disk_full(*line)) lines = std::string(trim_view(*line));
    }
    return text::with_detail(fmt::format("{}：{}，请清理保存位置所在的磁盘，或换一个空间充足的保存位置后重试", sentence,
                                         text::errno_text(ENOSPC)),
                             lines);
  }
  return text::with_detail(sentence, lines);
}

std::optional<double> parse_number(std::string_view s) {
  s = trim_view(s);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops quietly at the first character it can't use, so "12x" is caught by the end
  // check; it also accepts "inf" and "nan", hence isfinite.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// A blank line comes back as an empty view, not as none, so loops must test the optional and not
// the text.
std::optional<std::string_view> next_line(std::string_view& rest) {
  if (rest.empty()) return std::nullopt;
  const auto nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::set<std::string, std::less<>> parse_encoder_listing(std::string_view listing) {
  std::set<std::string, std::less<>> set;
  std::string_view rest = listing;
  while (auto line = next_line(rest)) {
    auto words = text::split_unicode_ws(*line);
    if (words.size() < 2) continue;
    // Legend lines of the listing pass through here too, so the set may hold words that are no
    // encoder; it is meant for looking up known names.
    std::string w(words[1]);
    for (char& c : w)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    set.insert(std::move(w));
  }
  return set;
}

bool help_has_option(std::string_view help, std::string_view option) {
  std::string_view rest = help;
  while (auto line = next_line(rest)) {
    auto words = text::split_unicode_ws(*line);
    // Compares the whole word, so a longer option that merely begins with the same letters doesn't
    // count.
    if (!words.empty() && words[0] == option) return true;
  }
  return false;
}

std::optional<double> duration_from_probe(std::string_view probe_text) {
  std::string_view rest = probe_text;
  while (auto line = next_line(rest)) {
    std::string_view t = trim_view(*line);
    if (!t.starts_with("Duration:")) continue;
    t = trim_view(t.substr(std::string_view("Duration:").size()));
    // "00:01:02.50, start: 0.0" is cut to "00:01:02.50", which gives 0 * 3600 + 1 * 60 + 2.5 =
    // 62.5 seconds.
    t = trim_view(t.substr(0, t.find(',')));
    if (t == "N/A") return std::nullopt;
    const auto c1 = t.find(':');
    if (c1 == std::string_view::npos) return std::nullopt;
    const auto c2 = t.find(':', c1 + 1);
    if (c2 == std::string_view::npos) return std::nullopt;
    auto h = parse_number(t.substr(0, c1));
    auto m = parse_number(t.substr(c1 + 1, c2 - c1 - 1));
    auto s = parse_number(t.substr(c2 + 1));
    if (!h || !m || !s) return std::nullopt;
    return *h * 3600 + *m * 60 + *s;
  }
  return std::nullopt;
}

std::size_t audio_stream_lines(std::string_view probe_text) {
  std::size_t n = 0;
  std::string_view rest = probe_text;
  while (auto line = next_line(rest)) {
    const std::string_view t = trim_start(*line);
    if (t.starts_with("Stream #") && t.find(": Audio: ") != std::string_view::npos) ++n;
  }
  return n;
}

// The order is the stream order in the file: with three streams the mix comes first and moves the
// other two back by one.
std::vector<std::string> track_names_for(std::size_t audio_streams) {
  switch (audio_streams) {
    case 1: return {"游戏声音"};
    case 2: return {"游戏声音", "麦克风"};
    case 3: return {std::string(kMixTitle), "游戏声音", "麦克风"};
    default: return {};
  }
}

// Empty `names` means the expected count is unknown: one video and at least one audio stream are
// then enough, and the per-track check is skipped.
ReadBack check_merged(std::string_view probe_text, const std::vector<std::string>& names, std::size_t default_track) {
  ReadBack r;
  std::vector<std::string_view> audio;
  std::size_t video = 0;
  for (auto s : stream_sections(probe_text)) {
    if (s.find(": Video: ") != std::string_view::npos) ++video;
    if (s.find(": Audio: ") != std::string_view::npos) audio.push_back(s);
  }
  const std::size_t n = names.size();
  if (video != 1) r.error = fmt::format("合并产物读回校验失败：应有 1 条视频流，实际 {} 条", video);
  else if (audio.empty()) r.error = "合并产物读回校验失败：没有任何音频流";
  else if (n != 0 && audio.size() != n)
    r.error = fmt::format("合并产物读回校验失败：应有 {} 条音轨，实际 {} 条", n, audio.size());
  else if (n != 0 && default_track >= n)
    r.error = fmt::format("合并配置错误：默认音轨索引 {} 超出 {} 条轨名", default_track, n);
  // Past this point audio[m] and names[m] are both valid for every m below n.
  if (r.error || default_track >= n || audio.size() != n) return r;
  for (std::size_t m = 0; m < n; ++m) {
    std::string_view rest = audio[m];
    // The section starts right behind "Stream #", so its first line is the stream's own and
    // carries the default flag.
    const std::string_view first = next_line(rest).value_or("");
    if ((first.find("(default)") != std::string_view::npos) != (m == default_track)) {
      r.warning = fmt::format("合并产物第 {} 条音轨的默认标记与预期不符；音视频已保留，请检查播放器默认轨", m);
      break;
    }
    if (!section_names_track(audio[m], names[m])) {
      r.warning = fmt::format("合并产物第 {} 条音轨名称不是「{}」；音视频已保留，仅轨名需要检查", m, names[m]);
      break;
    }
  }
  return r;
}

std::optional<std::string> duration_warning(std::optional<double> video, std::optional<double> audio) {
  if (!video || !audio) return std::nullopt;
  // 10.30 against 10.00 comes out slightly above 0.3 in binary; the small allowance below absorbs
  // that.
  const double diff = std::fabs(*video - *audio);
  // Durations come in hundredths: a difference of exactly 0.3 s must pass despite binary rounding.
  if (!(diff > 0.3 + 1e-9)) return std::nullopt;
  return fmt::format("音视频时长差 {:.2f} 秒（视频 {:.2f}s / 音频 {:.2f}s），超出 {:.1f} 秒容差", diff, *video, *audio,
                     0.3);
}

}  // namespace varo::media::encode::ffmpeg_file
