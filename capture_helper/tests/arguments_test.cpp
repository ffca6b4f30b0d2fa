/*
 * These tests feed whole command lines to ParseProductArguments and check either the values it
 * keeps or the failure it reports. A small word splitter and two line builders turn short strings
 * into argument vectors, so a case spells out just the part it is about. The table covers which
 * stage name a line is refused with, including which check comes first when several values are
 * bad. The two plain tests after it look at the parsed fields and at the detail texts.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "capture_helper/protocol/arguments.hpp"
#include "capture_helper/protocol/failure.hpp"

namespace lumo::capture {
namespace {

// Splits on white space and puts the program name in front, as in a real argv. An empty argument
// cannot survive such splitting, so the word <empty> stands for one: "640 <empty>" gives "640" and
// "".
std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> out{"lumo-capture"};
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w == "<empty>" ? "" : w);
  return out;
}

// A full capture line whose source is fixed at 1920x1080, 60 fps and 8000000 bit/s; the outputs
// are judged against these numbers. `head` is the target kind, source id and the two identity
// numbers, and `tail` holds whatever follows the last output.
std::string Video(const std::string& head, const std::string& outputs, const std::string& tail = "") {
  return "--capture-video " + head +
         " --adapter-index 0 --mft-index 0 --width 1920 --height 1080 --fps 60 --bitrate 8000000"
         " --preference balanced --codec auto --protocol-v7 " +
         outputs + tail;
}
// Repeats the source profile of Video exactly, so it counts as the original output. Changing one
// without the other turns the accepted video cases into refusals.
const std::string kSource = "--output 1920 1080 60 8000000";
// Smaller than the source in every number, so it is a valid additional output but cannot stand in
// for the original.
const std::string kHalf = "--output 960 540 30 2000000";

// This form carries no source size of its own, so its outputs are not measured against a source
// given on the line. The default codec is a concrete one because "auto" is refused here, while
// capture lines accept it.
std::string Encoded(const std::string& outputs, const std::string& codec = "h264") {
  return "--encoded-video --codec " + codec +
         " --adapter-index 1 --mft-index 2 --preference maintain-framerate --protocol-v7 " + outputs;
}

// One line and the stage it must be refused with. The line is kept as text so that a failing case
// can print it.
struct Case {
  std::string line;
  std::string stage;  // empty: accepted
};

class ArgumentTable : public ::testing::TestWithParam<Case> {};

// An accepted line must have an empty expected stage, so a line that parses although a refusal was
// expected fails too, and the other way round.
TEST_P(ArgumentTable, GivesTheSpecifiedStage) {
  const auto& c = GetParam();
  const auto parsed = ParseProductArguments(Split(c.line));
  if (parsed) {
    EXPECT_EQ(c.stage, "") << c.line;
  } else {
    // The stage is the part compared, since it tells which check refused the line. The code stays
    // 0 for each refused line of the table.
    EXPECT_EQ(parsed.error().stage, c.stage) << c.line;
    EXPECT_EQ(parsed.error().code, 0);
  }
}

// Many cases sit in pairs on both sides of a limit: a device name of 512 characters passes and 513
// fails, six outputs pass and seven fail, 4096x2304 passes at 30 fps and fails at 60. Others pin
// the order of checks: size 3x360 with 31 fps reports the size, and preference "fast" with codec
// av1 reports the preference. The original output has to come last, so half then source passes
// while source then half gives argument-output-source.
INSTANTIATE_TEST_SUITE_P(
    Lines, ArgumentTable,
    ::testing::Values(
        Case{"", "arguments"}, Case{"--list", ""}, Case{"--list extra", "arguments"}, Case{"--LIST", "arguments"},
        Case{"--probe", ""}, Case{"--list --show-capture-border", "arguments"}, Case{"--still-service", ""},
        Case{"--still-service list", "arguments"}, Case{"--preview window 1 2 3", ""},
        Case{"--preview window 1 2 3 4 2049", "argument-preview-size"}, Case{"--preview window 1 2 3 4", "arguments"},
        Case{"--preview screen 1 2 3", "argument-target-kind"}, Case{"--preview window 0 2 3", "argument-source"},
        Case{"--preview window x 2 3", "argument-source"}, Case{"--preview window 1 4294967296 3", "argument-pid"},
        Case{"--preview window 1 -1 3", "argument-pid"}, Case{"--preview window 1 2 3x", "argument-creation-time"},
        Case{"--preview window 1 2 3 4294967296 8", "argument-preview-width"},
        Case{"--preview window 1 2 3 640 <empty>", "argument-preview-height"},
        Case{"--preview display 5 0 0 3 360", "argument-preview-size"},
        Case{"--preview-stream display 5 0 0 640 360 31", "argument-preview-fps"},
        Case{"--preview-stream display 5 0 0 3 360 31", "argument-preview-size"},
        Case{"--preview-stream display 5 0 0 640 360 0", "argument-preview-fps"},
        Case{"--preview-stream display 5 0 0 640 360 30", ""}, Case{"--list-microphones", ""},
        Case{"--capture-microphone", ""}, Case{"--capture-microphone --device mic", ""},
        Case{"--capture-microphone a b", "arguments"},
        Case{"--capture-microphone --device " + std::string(513, 'm'), "argument-device"},
        Case{"--capture-microphone --device " + std::string(512, 'm'), ""},
        Case{"--capture-microphone --device <empty>", "argument-device"},
        Case{"--capture-audio exclude 0 5", "argument-window-identity"},
        Case{"--capture-audio display 4 0", "argument-display-identity"}, Case{"--capture-audio window 4 5", ""},
        Case{"--capture-audio display 0 0", ""}, Case{"--capture-audio speakers 4 5", "argument-target-kind"},
        Case{"--capture-audio window 4 5 6", "arguments"},
        // Video: outputs, original output and bounds.
        Case{Video("window 7 4 5", kSource + " " + kHalf), "argument-output-source"},
        Case{Video("window 7 4 5", kHalf + " " + kSource), ""}, Case{Video("window 7 4 5", kSource), ""},
        Case{Video("window 7 4 5", kSource, " --show-capture-border"), ""},
        Case{Video("window 7 4 5", kSource, " --show-capture-border x"), "arguments"},
        Case{Video("window 7 0 5", kSource), "argument-window-identity"}, Case{Video("display 7 0 0", kSource), ""},
        Case{Video("display 7 1 0", kSource), "argument-display-identity"},
        Case{Video("window 7 4 5", "--outputx 1920 1080 60 8000000"), "argument-output"},
        Case{Video("window 7 4 5", "--output 1922 1080 60 8000000"), "argument-output"},
        Case{Video("window 7 4 5", "--output 1920 1080 61 8000000"), "argument-output"},
        Case{Video("window 7 4 5", "--output 1921 1080 60 8000000"), "argument-output"},
        Case{Video("window 7 4 5", kSource + " " + kSource + " " + kSource + " " + kSource + " " + kSource + " " +
                                       kSource + " " + kSource),
             "arguments"},
        Case{Video("window 7 4 5",
                   kSource + " " + kSource + " " + kSource + " " + kSource + " " + kSource + " " + kSource),
             ""},
        Case{Video("window 7 4 5", "--output 1920 1080 60 x"), "argument-output-bitrate"},
        Case{"--capture-video window 7 4 5 --adapter-index 0 --mft-index 0 --width 1920 --height 1080 --fps 60"
             " --bitrate 99999 --preference balanced --codec auto --protocol-v7 --output 1920 1080 60 99999",
             "argument-profile"},
        Case{"--capture-video window 7 4 5 --adapter-index 0 --mft-index 0 --width 1920 --height 1080 --fps 60"
             " --bitrate 8000000 --preference fast --codec av1 --protocol-v7 " +
                 kSource,
             "argument-preference"},
        Case{"--capture-video window 7 4 5 --adapter-index 0 --mft-index 0 --width 1920 --height 1080 --fps 60"
             " --bitrate 8000000 --preference balanced --codec av1 --protocol-v7 " +
                 kSource,
             "argument-codec"},
        // A missing keyword is a line of no form, even when a value before it is bad.
        Case{"--capture-video screen 7 4 5 --adapter-index 0 --mft-index 0 --width 1920 --height 1080 --fps 60"
             " --bitrate 8000000 --preference balanced --codec auto --protocol-v6 " +
                 kSource,
             "arguments"},
        Case{"--capture-video screen 7 4 5 --adapter-index x --mft-index 0 --width 1920 --height 1080 --fps 60"
             " --bitrate 8000000 --preference balanced --codec auto --protocol-v7 " +
                 kSource,
             "argument-target-kind"},
        Case{"--capture-video window 7 4 5 --adapter-index x --mft-index 0 --width 1920 --height 1080 --fps 60"
             " --bitrate 8000000 --preference balanced --codec auto --protocol-v7 " +
                 kSource,
             "argument-adapter"},
        Case{Encoded("--output 1920 1088 60 8000000"), ""},
        Case{Encoded("--output 4096 2304 60 8000000"), "argument-output"},
        Case{Encoded("--output 4096 2304 30 8000000"), ""}, Case{Encoded("--output 1280 720 30 99999"), ""},
        Case{Encoded("--output 1280 720 30 999"), "argument-output"},
        Case{Encoded("--output 1280 720 30 3000000", "auto"), "argument-codec"},
        Case{Encoded("--output 1280 720 30 3000000", "vp8"), ""}));

// Values are checked on lines known to be accepted, since the table above says nothing about what
// was stored.
TEST(Arguments, KeepsTheParsedValues) {
  const auto a =
      *ParseProductArguments(Split(Video("display 77 0 0", kHalf + " " + kSource, " --show-capture-border")));
  EXPECT_EQ(a.mode, Mode::CaptureVideo);
  EXPECT_EQ(a.target_kind, TargetKind::Display);
  EXPECT_EQ(a.source_id, 77u);
  EXPECT_TRUE(a.show_capture_border);
  ASSERT_EQ(a.outputs.size(), 2u);
  // An index into the outputs as written: the half-size one is 0 and the one equal to the source
  // is 1.
  EXPECT_EQ(a.original_output(), 1u);
  EXPECT_EQ(a.outputs[0], (VideoProfile{960, 540, 30, 2'000'000, 1}));
  EXPECT_EQ(a.source, (VideoProfile{1920, 1080, 60, 8'000'000, 1}));

  const auto e = *ParseProductArguments(Split(Encoded(kHalf + " --output 640 720 60 1000000")));
  // Without a source on the line, the source is built from the largest value of each field over
  // the outputs: 960x540 at 30 and 640x720 at 60 give 960x720 at 60, with the larger bitrate
  // 2000000. The result need not equal any single output.
  EXPECT_EQ(e.source, (VideoProfile{960, 720, 60, 2'000'000, 2}));
  EXPECT_EQ(e.adapter_index, 1u);
  EXPECT_EQ(e.mft_index, 2u);

  const auto p = *ParseProductArguments(Split("--preview window 1 2 3"));
  // The size pair may be left out of a preview line, which then gets 320x180.
  EXPECT_EQ(p.preview_width, 320u);
  EXPECT_EQ(p.preview_height, 180u);
  // The C library's conversion: leading blanks and a plus sign are taken.
  const auto q = *ParseProductArguments({"lumo-capture", "--preview", "window", " +9", "2", "3"});
  // The vector is written out by hand because Split would drop the blank in front of "+9".
  EXPECT_EQ(q.source_id, 9u);

  const auto x = *ParseProductArguments(Split("--capture-audio exclude 4 5"));
  // "exclude" is no target kind of its own: it is stored as a window target with this flag set, so
  // code that looks at the kind alone cannot tell the two apart.
  EXPECT_TRUE(x.exclude);
  EXPECT_EQ(x.target_kind, TargetKind::Window);
}

// The detail texts are compared word for word, so rewording a message in the parser has to be
// matched here.
TEST(Arguments, ReportsTheSpecifiedDetails) {
  const auto size = ParseProductArguments(Split("--preview window 1 2 3 4 2049"));
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().detail, "preview size is outside the product bounds");
  // 9000000 is above the 8000000 of the source, while size and frame rate are equal to it, so the
  // bitrate alone causes the refusal.
  const auto bounds = ParseProductArguments(Split(Video("window 7 4 5", "--output 1920 1080 60 9000000")));
  ASSERT_FALSE(bounds);
  EXPECT_EQ(bounds.error().stage, "argument-output");
  EXPECT_EQ(bounds.error().detail, "output profile exceeds source bounds");
  // This number is 2 to the power of 64, one more than an unsigned 64-bit value can hold. It must
  // be refused rather than wrapped to 0 or clamped.
  const auto time = ParseProductArguments(Split("--capture-audio window 1 18446744073709551616"));
  ASSERT_FALSE(time);
  EXPECT_EQ(time.error().stage, "argument-creation-time");
}

}  // namespace
}  // namespace lumo::capture
