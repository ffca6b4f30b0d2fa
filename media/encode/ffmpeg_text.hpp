#pragma once
// Readings of what ffmpeg prints: its encoder listing, its help texts, and its description of a
// media file (duration, streams, their default flags and track names). Pure text work, so that it
// can be fed anything.
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace varo::media::encode::ffmpeg_file {

// Lines of a text one after another: a line ends at "\n" (a "\r" right before it goes with it);
// a last line without "\n" counts; nothing after a final "\n". Returns none at the end.
std::optional<std::string_view> next_line(std::string_view& rest);

// A decimal number with ASCII white space around it, nothing else; none when not finite.
std::optional<double> parse_number(std::string_view s);

// The second word of every line of "-encoders", ASCII letters lower-cased.
std::set<std::string, std::less<>> parse_encoder_listing(std::string_view listing);

// Whether an option line names `option` in a "-h" text (its first word).
bool help_has_option(std::string_view help, std::string_view option);

// Hours, minutes and seconds of the first "Duration:" line; none for "N/A" or a malformed one.
std::optional<double> duration_from_probe(std::string_view probe_text);
// Lines that start (after leading white space) with "Stream #" and hold ": Audio: ".
std::size_t audio_stream_lines(std::string_view probe_text);
// The names the recorder gives to one, two or three audio streams; empty for any other count.
std::vector<std::string> track_names_for(std::size_t audio_streams);

inline constexpr std::string_view kMixTitle = "混合（游戏+麦克风）";

// The read-back check of a merged file: an error that fails the merge, or the warning of the
// per-track check.
struct ReadBack {
  std::optional<std::string> error;
  std::optional<std::string> warning;
};
ReadBack check_merged(std::string_view probe_text, const std::vector<std::string>& track_names,
                      std::size_t default_track);

// Whether ffmpeg's output says the disk is full: it never sets a locale, so the C library's words
// for ENOSPC are English ("No space left on device").
bool says_disk_full(std::string_view ffmpeg_text);
// A failed ffmpeg run told in Chinese: the sentence, with "磁盘空间不足" and what to do when ffmpeg
// said the disk is full, and ffmpeg's first lines behind "详情".
std::string failure_text(std::string_view sentence, std::string_view ffmpeg_said);

// "音视频时长差 …" when both durations are known and differ by more than 0.3 s.
std::optional<std::string> duration_warning(std::optional<double> video_secs, std::optional<double> audio_secs);

}  // namespace varo::media::encode::ffmpeg_file
