// Readings of ffmpeg's printed text: listings, help texts, file descriptions.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/error_detail.hpp"
#include "media/encode/ffmpeg_text.hpp"

namespace varo::media::encode::ffmpeg_file {
namespace {

// Runs next_line until it returns nothing and collects copies of the lines. Each call takes its
// line off the front of the view, which is this function's own copy, so the caller's text is
// untouched.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  while (auto l = next_line(text)) out.emplace_back(*l);
  return out;
}

TEST(NextLine, Table) {
  using V = std::vector<std::string>;
  // CR LF and a bare LF both end a line, and the final line feed adds no empty line after it.
  EXPECT_EQ(lines_of("a\r\nb\n"), (V{"a", "b"}));
  EXPECT_EQ(lines_of(""), V{});
  EXPECT_EQ(lines_of("x"), V{"x"});
  // Empty lines between line feeds are kept, so a caller that wants none has to skip them itself.
  EXPECT_EQ(lines_of("\n\n"), (V{"", ""}));
  EXPECT_EQ(lines_of("a\rb"), V{"a\rb"}) << "a bare CR is no line end";
}

// Two forms are covered. A line about a full disk replaces the given sentence and is the only
// detail kept. Otherwise the sentence stays, and the first three non-empty lines follow the mark,
// joined by " / ", so "fourth" is dropped. Silence from ffmpeg gives the bare sentence without a
// mark.
TEST(FailureText, AFullDiskIsNamedAndFfmpegsWordsStayBehindTheMark) {
  struct Case {
    const char* said;
    const char* shown;   // what the page shows
    const char* detail;  // the line behind the mark, "" for none
  };
  const Case cases[] = {
      {"[mp4 @ 0x55] Error writing trailer of /v/r.mp4: No space left on device\n",
       "保存失败：磁盘空间不足，请清理保存位置所在的磁盘，或换一个空间充足的保存位置后重试",
       "[mp4 @ 0x55] Error writing trailer of /v/r.mp4: No space left on device"},
      // The full disk is found past the first lines, and its own line is the one kept.
      {"Input #0, mpegts\n  Duration: N/A\nStream #0:0: Video: h264\nav_interleaved_write_frame(): No space left on device\n",
       "保存失败：磁盘空间不足，请清理保存位置所在的磁盘，或换一个空间充足的保存位置后重试",
       "av_interleaved_write_frame(): No space left on device"},
      {"\n\nInvalid data found when processing input\r\nsecond\nthird\nfourth\n", "保存失败",
       "Invalid data found when processing input / second / third"},
      {"", "保存失败", ""},
  };
  for (const auto& c : cases) {
    const std::string t = failure_text("保存失败", c.said);
    EXPECT_EQ(text::without_detail(t), c.shown) << t;
    const auto mark = t.find(text::kDetailMark);
    if (!*c.detail) {
      EXPECT_EQ(mark, std::string::npos) << t;
      continue;
    }
    // This must stop the test when the mark is absent: npos plus the mark's length would wrap
    // round to a small offset, and the next line would compare unrelated text.
    ASSERT_NE(mark, std::string::npos) << t;
    // The detail runs to the end of the string and closes with a line feed.
    EXPECT_EQ(t.substr(mark + text::kDetailMark.size()), std::string(c.detail) + "\n");
  }
}

// The name is the second word of a line, whatever the line is. "Encoders:", the dashes and
// "lonely" have one word each and give nothing.
TEST(EncoderListing, SecondWordLowerCased) {
  const auto set = parse_encoder_listing(
      "Encoders:\n V..... = Video\n ------\n V....D H264_NVENC  NVIDIA NVENC\r\n A....D aac   AAC\nlonely\n\n"
      " V..... libx264");
  EXPECT_TRUE(set.contains("h264_nvenc"));
  EXPECT_TRUE(set.contains("aac"));
  EXPECT_TRUE(set.contains("libx264")) << "a last line without a line feed counts";
  EXPECT_TRUE(set.contains("=")) << "header words are kept; no encoder name can match them";
  EXPECT_FALSE(set.contains("lonely"));
  // The four are "=", h264_nvenc, aac and libx264.
  EXPECT_EQ(set.size(), 4u);
}

// The separators are an ideographic space and a no-break space, which are several bytes each in
// UTF-8, so a split on ASCII blanks would see one long word.
TEST(EncoderListing, UnicodeSpacesSeparateWords) {
  const auto set = parse_encoder_listing("V\u3000libx265\u00a0rest");
  EXPECT_TRUE(set.contains("libx265"));
}

TEST(ProbeText, Durations) {
  struct Case {
    const char* text;
    std::optional<double> secs;
  };
  // Hours, minutes and seconds are summed: 00:01:05.50 is 60 + 5.5 = 65.5. A missing or
  // non-numeric part gives no value rather than a partial one.
  const Case cases[] = {
      {"  Duration: 00:01:05.50, start: 0.000000, bitrate: 8100 kb/s\n", 65.5},
      {"Duration: 01:00:00.00, start: 0.000000\n", 3600.0},
      {"  Duration: N/A, start: 0.000000, bitrate: N/A\n", std::nullopt},
      {"  Duration: 00:01\n", std::nullopt},
      {"  Duration: 00:x:01\n", std::nullopt},
      {"  Duration: 00:00:07.25\n  Duration: 00:00:09.00\n", 7.25},
      {"  Duration: N/A\n  Duration: 00:00:09.00\n", std::nullopt},  // only the first is read
      {"Input #0\n", std::nullopt},
  };
  // Exact comparison works because 65.5, 3600 and 7.25 have exact binary forms. A new case such as
  // 0.1 might need a tolerance.
  for (const auto& c : cases) EXPECT_EQ(duration_from_probe(c.text), c.secs) << c.text;
}

TEST(ProbeText, AudioStreamsAndTheirNames) {
  const char* text =
      "  Stream #0:0(und): Video: h264\n"
      "  Stream #0:1(und): Audio: aac (LC), 48000 Hz (default)\n"
      "    Metadata:\n      handler_name : Stream #0:9: Audio: x\n"
      "\tStream #0:2(und): Audio: aac\n";
  // A stream line counts when "Stream #" opens it after blanks, a tab included. The handler_name
  // line holds the same words further in and is skipped.
  EXPECT_EQ(audio_stream_lines(text), 2u) << "a stream named inside a metadata line is none";
  // Names follow from the number of tracks alone, in the order audio_args writes them: the mix
  // first when there are three. Other counts give an empty list instead of a guess.
  EXPECT_EQ(track_names_for(1), (std::vector<std::string>{"游戏声音"}));
  EXPECT_EQ(track_names_for(2), (std::vector<std::string>{"游戏声音", "麦克风"}));
  EXPECT_EQ(track_names_for(3), (std::vector<std::string>{"混合（游戏+麦克风）", "游戏声音", "麦克风"}));
  EXPECT_TRUE(track_names_for(0).empty());
  EXPECT_TRUE(track_names_for(4).empty());
}

// Imitates what ffmpeg prints for one audio stream. The video is stream 0, so stream i is audio
// track i - 1. The name stands in the metadata below the stream line and belongs to the stream
// above it.
std::string audio_stream(int i, const std::string& name, bool is_default) {
  return "  Stream #0:" + std::to_string(i) + "[0x2](und): Audio: aac (LC), 48000 Hz, stereo" +
         (is_default ? " (default)" : "") + "\n    Metadata:\n      handler_name    : " + name +
         "\n      vendor_id       : [0][0][0][0]\n";
}

// It has a default mark and a handler_name of its own, neither of which may be taken for those of
// audio track 0.
const std::string kVideo =
    "  Stream #0:0[0x1](und): Video: h264 (avc1), 64x64, 10 fps (default)\n    Metadata:\n"
    "      handler_name    : VideoHandler\n";

// An error means the merged file does not have the expected streams or the request was wrong; a
// warning covers a default mark or name that differs while sound and picture are kept. No case
// here expects both.
TEST(MergeReadBack, Table) {
  const std::vector<std::string> three{"混合（游戏+麦克风）", "游戏声音", "麦克风"};
  const std::string good = "Input #0\n" + kVideo + audio_stream(1, three[0], true) + audio_stream(2, three[1], false) +
                           audio_stream(3, three[2], false);
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> names;
    std::size_t default_track;
    std::optional<std::string> error, warning;
  };
  // No audio is reported as such even when three names are expected, and is an error even when
  // none are. Track numbers in the messages count from 0, so index 3 is out of range for three
  // names. With an empty name list the default index 0 is accepted and no track is checked for
  // name or mark.
  const Case cases[] = {
      {"clean", good, three, 0, {}, {}},
      {"two video streams", good + kVideo, three, 0, "合并产物读回校验失败：应有 1 条视频流，实际 2 条", {}},
      {"no audio", kVideo, three, 0, "合并产物读回校验失败：没有任何音频流", {}},
      {"no audio, no names", kVideo, {}, 0, "合并产物读回校验失败：没有任何音频流", {}},
      {"two streams for three names",
       kVideo + audio_stream(1, three[0], true) + audio_stream(2, three[1], false),
       three,
       0,
       "合并产物读回校验失败：应有 3 条音轨，实际 2 条",
       {}},
      {"default index out of range", good, three, 3, "合并配置错误：默认音轨索引 3 超出 3 条轨名", {}},
      {"default flag on track 1",
       kVideo + audio_stream(1, three[0], false) + audio_stream(2, three[1], true) + audio_stream(3, three[2], false),
       three,
       0,
       {},
       "合并产物第 0 条音轨的默认标记与预期不符；音视频已保留，请检查播放器默认轨"},
      {"second name differs",
       kVideo + audio_stream(1, three[0], true) + audio_stream(2, "SoundHandler", false) +
           audio_stream(3, three[2], false),
       three,
       0,
       {},
       "合并产物第 1 条音轨名称不是「游戏声音」；音视频已保留，仅轨名需要检查"},
      {"no names: nothing per track", kVideo + audio_stream(1, "x", false), {}, 0, {}, {}},
  };
  for (const auto& c : cases) {
    auto r = check_merged(c.text, c.names, c.default_track);
    EXPECT_EQ(r.error, c.error) << c.what;
    EXPECT_EQ(r.warning, c.warning) << c.what;
  }
}

TEST(MergeReadBack, DurationTolerance) {
  EXPECT_EQ(duration_warning(60.00, 60.30), std::nullopt) << "exactly 0.3 s passes";
  // In doubles 1.30 - 1.00 comes out slightly above 0.3, so a bare comparison with 0.3 would warn
  // here. The check has to allow for rounding.
  EXPECT_EQ(duration_warning(1.00, 1.30), std::nullopt);
  EXPECT_EQ(duration_warning(60.00, 60.31), "音视频时长差 0.31 秒（视频 60.00s / 音频 60.31s），超出 0.3 秒容差");
  // The difference counts in both directions and is printed without a sign; the first argument is
  // the video.
  EXPECT_EQ(duration_warning(10.5, 9.0), "音视频时长差 1.50 秒（视频 10.50s / 音频 9.00s），超出 0.3 秒容差");
  // With the video's length unknown there is nothing to compare, so no warning is given.
  EXPECT_EQ(duration_warning(std::nullopt, 9.0), std::nullopt);
}

}  // namespace
}  // namespace varo::media::encode::ffmpeg_file
