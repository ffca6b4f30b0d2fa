// The triple boxes of generated summary screens that the built-in templates once left unread:
// the recognizer's own box, cut from the decoded picture (JPEG captures after decoding), at the
// sizes a capture comes in. Small heavy orange figures at 720p (6, 8, 9, 0 a few cells apart) and
// slashes shaped by where they fall between pixels were the causes. A crop marked unread may never
// read as other numbers. Beside them, value rows cut
// from screens whose labels were not found, where the fallback region is narrower than the value,
// and values of a thin face whose strokes stay under the mask's threshold.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "matches/recognize.hpp"

namespace varo::matches::recognize {
namespace {

image::DecodedImage load_crop(const std::string& name, const std::string& folder = "triple") {
  cv::Mat bgr = cv::imread(std::string(MATCHES_FIXTURES_DIR) + "/" + folder + "/" + name, cv::IMREAD_COLOR);
  image::DecodedImage img;
  if (bgr.empty()) return img;
  img.width = static_cast<std::uint32_t>(bgr.cols);
  img.height = static_cast<std::uint32_t>(bgr.rows);
  img.content = {0, 0, img.width, img.height};
  for (int y = 0; y < bgr.rows; ++y)
    for (int x = 0; x < bgr.cols; ++x) {
      auto p = bgr.at<cv::Vec3b>(y, x);
      img.pixels.insert(img.pixels.end(), {p[2], p[1], p[0]});
    }
  return img;
}

// One crop and what it holds. reads false: beyond the reader when this was written; it may become
// read, but only ever as its own numbers.
struct TripleCase {
  const char* file;
  Triple want;
  bool reads;
};

template <std::size_t N, typename Read>
void expect_triples(const TripleCase (&cases)[N], Read read) {
  for (const auto& c : cases) {
    image::DecodedImage img = load_crop(c.file);
    ASSERT_GT(img.width, 0u) << c.file;
    auto got = read(img);
    if (got) {
      EXPECT_EQ(got->kills, c.want.kills) << c.file;
      EXPECT_EQ(got->assists, c.want.assists) << c.file;
      EXPECT_EQ(got->knockdowns, c.want.knockdowns) << c.file;
    }
    if (c.reads) {
      EXPECT_TRUE(got.has_value()) << c.file;
    }
  }
}

TEST(TripleCrops, OnceUnreadNowReadAndNeverWrong) {
  const auto& loaded = templates::shared_templates();
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  const TripleCase cases[] = {
      {"720p-jpeg-1-5-6.png", {1, 5, 6}, false},
      {"720p-jpeg-1-9-7.png", {1, 9, 7}, true},
      {"720p-png-4-5-6.png", {4, 5, 6}, true},
      {"720p-jpeg-12-9-0.png", {12, 9, 0}, true},
      {"720p-jpeg-11-1-5.png", {11, 1, 5}, false},
      {"720p-jpeg-7-1-9.png", {7, 1, 9}, false},
      {"720p-png-1-6-12.png", {1, 6, 12}, true},
      {"720p-png-10-6-11.png", {10, 6, 11}, true},
      {"720p-png-6-8-3.png", {6, 8, 3}, true},
      {"720p-jpeg-10-1-11.png", {10, 1, 11}, true},
      {"720p-jpeg-9-5-4.png", {9, 5, 4}, true},
      {"1080p-jpeg-9-4-2.png", {9, 4, 2}, true},
      {"1080p-jpeg-8-2-0.png", {8, 2, 0}, true},
      {"1080p-jpeg-6-2-8.png", {6, 2, 8}, true},
      // The label was not found: the fallback region is narrower than the figures, and cuts the 3.
      {"1080p-jpeg-4-9-13.png", {4, 9, 13}, false},
      {"16x10-bars-jpeg-8-0-14.png", {8, 0, 14}, true},
      {"16x10-png-10-5-9.png", {10, 5, 9}, true},
      {"16x10-bars-jpeg-2-6-0.png", {2, 6, 0}, false},
      {"21x9-jpeg-2-8-5.png", {2, 8, 5}, true},
      {"21x9-png-2-2-8.png", {2, 2, 8}, true},
      {"21x9-bars-jpeg-8-5-9.png", {8, 5, 9}, true},
      {"21x9-png-11-0-9.png", {11, 0, 9}, true},
      {"21x9-bars-png-8-9-3.png", {8, 9, 3}, true},
      // Left unread until the templates were chosen with glyphs cut from whole screens.
      {"1080p-trio-png-9-1-13.png", {9, 1, 13}, true},
      {"720p-jpeg-5-2-2.png", {5, 2, 2}, true},
      {"1440p-jpeg-10-0-8.png", {10, 0, 8}, true},
      {"16x10-jpeg-3-6-7.png", {3, 6, 7}, true},
      {"21x9-bars-trio-png-9-6-7.png", {9, 6, 7}, true},
      // The heavy orange 0 of 720p, a hole of a pixel or two: as near an 8 as a 0, left unread.
      {"720p-trio-png-11-8-0.png", {11, 8, 0}, false},
  };
  expect_triples(cases, [&](const image::DecodedImage& img) {
    return read_triple(*loaded, image::binarize(img, {0, 0, img.width, img.height}, image::BinarizeRule::Orange));
  });
}

// Triple boxes in faces the templates were not cut from, read by the second reader. A number of
// one small digit the templates leave undecided is too little of a line for the OCR engine on its
// own: it is read with the rest of its row. Lato's second slash reads as a 7 in the row: it is
// left unread, never read as other numbers.
TEST(TripleCrops, TheSecondReaderTakesWhatTheTemplatesLeaveUndecided) {
  const auto& loaded = templates::shared_templates();
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  const TripleCase cases[] = {
      {"720p-lone-jpeg-0-6-13.png", {0, 6, 13}, true},   // the generator's face
      {"16x10-lone-jpeg-9-5-6.png", {9, 5, 6}, true},    // nimbus-sans
      {"720p-lone-jpeg-2-6-1.png", {2, 6, 1}, true},     // a narrow face
      {"1080p-lone-png-5-8-8.png", {5, 8, 8}, true},     // a narrow face
      {"720p-lone-jpeg-7-8-13.png", {7, 8, 13}, false},  // lato
      // A narrow face's 7, which the separator test takes for a slash: its bar along the top
      // tells it from one.
      {"720p-narrow-jpeg-10-7-12.png", {10, 7, 12}, true},
      {"720p-trio-narrow-jpeg-7-5-11.png", {7, 5, 11}, true},
      // Lato's 7 of a 60 % JPEG, its bar too thin to tell, passes for a slash as well: of the three
      // the two alike are the slashes.
      {"16x10-bars-lato-jpeg-1-7-5.png", {1, 7, 5}, true},
      // Two digits joined into one glyph by a narrow face's tight spacing (the 16) or a light
      // face's (the 12): the row, read whole, holds one digit more than the templates saw glyphs,
      // and is cut at the slashes it read, not where the glyph count would put them (1/6/2).
      {"768p-narrow-png-16-0-20.png", {16, 0, 20}, true},
      {"1080p-book-png-0-12-28.png", {0, 12, 28}, true},
      // A book face's 1 touching its 4, and a condensed face's 1 a column from the next digit: the
      // engine reads one digit in the pair, alone and in the row (7/4/1, 1/1/1, 9/1/1), and the
      // number may not be stored without the other.
      {"1080p-book-png-7-14-1.png", {7, 14, 1}, false},
      {"768p-narrow-png-1-1-16.png", {1, 1, 16}, false},
      {"800p-book-narrow-png-19-1-1.png", {19, 1, 1}, false},
      // A light face's thin 1s, of which the mask keeps only the flags: what is left of them is no
      // digit, and the engine's sure 4 for it may not stand.
      {"768p-light-jpeg-0-1-1.png", {0, 1, 1}, false},
      // Of this 5 the mask keeps a bar under half the row's height; the engine reads it whole.
      {"1600x900-light-jpeg-14-6-5.png", {14, 6, 5}, true},
      // A condensed round face's 0 at 720p, of which the orange mask keeps one side: shown the
      // shades beside that side alone, the engine read a sure 9 for it (1/9/4), and the digits of
      // the row read without their slashes a sure 7 for the 9 (27/4/0). The dim ink holds the
      // strokes whole, and read from it both are their own numbers.
      {"720p-round-narrow-jpeg-1-0-4.png", {1, 0, 4}, true},
      {"720p-round-narrow-jpeg-29-4-0.png", {29, 4, 0}, true},
      // A light narrow face and a rounded-square one at 720p: the JPEG's halved colour planes
      // leave the thin strokes the orange's hue at a lower red than the mask takes, the mask holds
      // slivers of the 1s and one side of the 0s, and the engine, shown the shades beside them,
      // reads no digit in them at all. Where it reads one, it can be surely another: the middle 0
      // of the third, its lower left lost even to the paler orange, reads as a 9 there, and the
      // mask's own shades give a sure 5 for it. None of the three may read as other numbers.
      {"720p-light-narrow-jpeg-1-1-1.png", {1, 1, 1}, false},
      {"720p-rounded-square-jpeg-0-8-3.png", {0, 8, 3}, false},
      {"720p-light-narrow-jpeg-0-0-1.png", {0, 0, 1}, false},
      // A narrow face's flagless 1, a plain upright bar: no template of a flagged 1 fits it, and
      // the engine, shown a number of it alone or the row whole, reads no sure digit in it.
      {"1680x1050-flagless-png-1-1-1.png", {1, 1, 1}, true},
      {"16x10-bars-flagless-png-0-1-1.png", {0, 1, 1}, true},
      {"768p-flagless-png-1-1-14.png", {1, 1, 14}, true},
      {"768p-flagless-png-11-7-10.png", {11, 7, 10}, true},
      // Faces whose figures the engine reads no sure digit in either, and no shape here decides:
      // old-style figures, their 0 a small round blob at the height of a lowercase o, and a 7
      // crossed through its stem. They may be read one day, never as other numbers.
      {"16x10-oldstyle-png-8-0-0.png", {8, 0, 0}, false},
      {"1440p-crossed-seven-png-0-17-2.png", {0, 17, 2}, false},
      // Old-style figures drawn twice in a row: the engine read the one 1 as a 1 and as a 4
      // (1/4/12, 5/18/44), the one 0 as a 6 and a 0 (6/0/1); a figure the mask holds twice alike
      // is one digit, and such a row is not read.
      {"768p-oldstyle-png-1-1-12.png", {1, 1, 12}, false},
      {"1680x1050-oldstyle-png-5-18-11.png", {5, 18, 11}, false},
      {"1600x900-oldstyle-png-0-0-1.png", {0, 0, 1}, false},
  };
  expect_triples(cases, [&](const image::DecodedImage& img) {
    return second_triple(*loaded, img, {0, 0, img.width, img.height});
  });
}

// A value row with the box the recognizer reads in it: a box that holds only part of the value
// must read nothing, never the part ("169" for 1697); nor may the templates leave out a digit.
TEST(ValueCrops, ValueRunningPastTheBoxIsUnreadNeverReadShort) {
  const auto& loaded = templates::shared_templates();
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  struct Case {
    const char* file;
    image::PixelRect box;
    int gap;
    bool separator_mode;
    const char* want;  // nullptr: no reading
  } cases[] = {
      // 16:10, the damage fallback region: 1 6 9 inside, the 7 past its right edge.
      {"16x10-damage-1697.png", {24, 0, 73, 24}, 2, false, nullptr},
      // Cut on the left: the 1 and the 6 before the box.
      {"16x10-damage-1697.png", {60, 0, 121, 24}, 2, false, nullptr},
      // The whole value, blank beyond both edges (the left one is the picture's edge).
      {"16x10-damage-1697.png", {0, 0, 121, 24}, 2, false, "1697"},
      // 720p: the 2 of 4782 cut through by the edge.
      {"720p-damage-4782.png", {15, 0, 47, 15}, 2, false, nullptr},
      // 720p survival 10:36, the 6 past the edge; the whole row reads.
      {"720p-survival-10-36.png", {15, 0, 52, 15}, 1, true, nullptr},
      {"720p-survival-10-36.png", {0, 0, 67, 15}, 1, true, "1036"},
      // 720p in a narrow face: the 1s are bars too thin for the glyph screen; without them 211
      // would read as 2.
      {"720p-narrow-damage-211.png", {0, 0, 68, 30}, 2, false, nullptr},
  };
  for (const auto& c : cases) {
    image::DecodedImage img = load_crop(c.file, "values");
    ASSERT_GT(img.width, 0u) << c.file;
    auto got = read_box_digits(*loaded, img, c.box, image::BinarizeRule::Brightness, c.gap, c.separator_mode);
    std::string where = std::string(c.file) + " x " + std::to_string(c.box.x0) + "…" + std::to_string(c.box.x1);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << where;
      EXPECT_EQ(got->text, c.want) << where;
    } else {
      EXPECT_FALSE(got.has_value()) << where << " read " << got->text;
    }
  }
}

// Values of a thin face drawn condensed at 1600×900, cut from a PNG screen: their strokes are
// shades under the mask's threshold, which holds specks of them or nothing, and every one was left
// unread. Read again from the dim ink, each reads whole. At 720p a JPEG's smear joins a narrow
// face's digits in the faint ink (79), and the dim mask cuts a thin face's small 0 across its top
// (2:50): read from the dim ink those would be other numbers (19, 2:59), and they stay unread.
// At 720p a JPEG's smear also leaves part of a condensed round face's stroke under the threshold:
// shown that dim ink as well, the engine reads 40 and 907 where the mask's view alone gave sure
// readings of 49 and 997, and those values stay unread; the 54 it reads as 54 at most sizes and
// as another figure only once here and there, and that 54 is read.
TEST(ValueCrops, ThinStrokesUnderTheThresholdAreReadFromTheDimInkOnlyWhole) {
  const auto& loaded = templates::shared_templates();
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  struct Case {
    const char* file;
    int gap;
    bool separator_mode;
    std::optional<std::string> want;
  } cases[] = {
      {"thin-narrow-damage-8.png", 2, false, "8"},
      {"thin-narrow-survival-21-40.png", 1, true, "2140"},
      {"thin-narrow-revives-4.png", 2, false, "4"},
      {"720p-jpeg-narrow-damage-79.png", 2, false, std::nullopt},
      {"720p-jpeg-thin-survival-2-50.png", 1, true, std::nullopt},
      {"720p-jpeg-narrow-damage-54.png", 2, false, "54"},
      {"720p-jpeg-narrow-damage-40.png", 2, false, std::nullopt},
      {"720p-jpeg-narrow-damage-907.png", 2, false, std::nullopt},
      // Sharp pictures where the mask holds one side of a thin 0 (0:51 read as 3:51) or of a 9's
      // bowl (19:11 read as 15:11): the dim ink closes the bowl, and the time is read from it or
      // left unread.
      {"720p-thin-survival-0-51.png", 1, true, std::nullopt},
      {"1366x768-survival-19-11.png", 1, true, "1911"},
  };
  for (const auto& c : cases) {
    image::DecodedImage img = load_crop(c.file, "values");
    ASSERT_GT(img.width, 0u) << c.file;
    auto got = box_digit_text(*loaded, img, {0, 0, img.width, img.height}, image::BinarizeRule::Brightness, c.gap,
                              c.separator_mode);
    EXPECT_EQ(got, c.want) << c.file;
  }
}

// Values of a squared semibold face at 720p in a JPEG, cut from generated screens: the mask's
// threshold leaves out the right side of a 3's lower bowl, and shown the shades beside the mask's
// ink the engine read a sure 2 for it at every size (13 as 12, 6:30 as 6:20). The dim ink holds
// that side all the way down and the bowl's ground on its left, as no 2 has them, and those values
// stay unread; a 2 of the same face and screen, whose diagonal leaves the right side by its
// middle, is still read.
TEST(ValueCrops, ALowerBowlTheDimInkHoldsIsNeverReadAsATwo) {
  const auto& loaded = templates::shared_templates();
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  struct Case {
    const char* file;
    bool separator_mode;
    std::optional<std::string> want;
  } cases[] = {
      {"720p-jpeg-squared-revives-13.png", false, std::nullopt},
      {"720p-jpeg-squared-survival-6-30.png", true, std::nullopt},
      {"720p-jpeg-squared-revives-2.png", false, "2"},
  };
  for (const auto& c : cases) {
    image::DecodedImage img = load_crop(c.file, "values");
    ASSERT_GT(img.width, 0u) << c.file;
    auto got = box_digit_text(*loaded, img, {0, 0, img.width, img.height}, image::BinarizeRule::Brightness,
                              c.separator_mode ? 1 : 2, c.separator_mode);
    EXPECT_EQ(got, c.want) << c.file;
  }
}

// Survival times whose colon the mask holds only in part, cut from generated screens. At 720p a
// JPEG leaves one dot of a small colon, smeared over four rows of the digits' nine (7:17); at
// 1600×900 a colon's dots fall across pixels and stay under the mask's threshold, while the
// digits stand sharp (8:28). Both were left unread, and both read whole.
TEST(ValueCrops, ATimeIsSplitAtTheColonThePictureShows) {
  const auto& loaded = templates::shared_templates();
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  struct Case {
    const char* file;
    std::optional<std::string> want;
  } cases[] = {
      {"720p-jpeg-survival-7-17.png", "717"},
      {"1600x900-survival-8-28.png", "828"},
  };
  for (const auto& c : cases) {
    image::DecodedImage img = load_crop(c.file, "values");
    ASSERT_GT(img.width, 0u) << c.file;
    auto got = box_digit_text(*loaded, img, {0, 0, img.width, img.height}, image::BinarizeRule::Brightness, 1, true);
    EXPECT_EQ(got, c.want) << c.file;
  }
}

// A survival crop and its digits: it may stay unread, but it is read only as its own digits.
struct TimeCase {
  const char* file;
  std::string digits;
};

template <std::size_t N>
void expect_time_never_another(const templates::DigitTemplates& t, const TimeCase (&cases)[N]) {
  for (const auto& c : cases) {
    image::DecodedImage img = load_crop(c.file, "values");
    ASSERT_GT(img.width, 0u) << c.file;
    auto got = box_digit_text(t, img, {0, 0, img.width, img.height}, image::BinarizeRule::Brightness, 1, true);
    if (got) {
      std::string digits = *got;
      std::erase(digits, ':');
      EXPECT_EQ(digits, c.digits) << c.file;
    }
  }
}

// Survival times at 720p whose colon the mask holds as its dots alone, cut from generated screens
// (in a JPEG, and one sharp picture of a condensed face). Neither part read alone is sure, and
// read whole the engine takes the colon for a 1 or a 4 at every size (9:31 as 9131, 7:52 as
// 7452); beside such a colon it also misreads a condensed face's 0 whose side the mask cut as a 3
// (7:30 as 7433) and a rounded narrow face's 3 as a 2 (34:15 as 24415) at most sizes. All stay
// unread when this was written; a time may become read, but only ever as its own digits.
TEST(ValueCrops, ATimeWhoseColonReadsAsADigitIsNeverReadAsAnother) {
  const auto& loaded = templates::shared_templates();
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  const TimeCase cases[] = {
      {"720p-jpeg-narrow-survival-9-31.png", "931"},
      {"720p-jpeg-round-narrow-survival-7-52.png", "752"},
      {"720p-jpeg-narrow-survival-8-28.png", "828"},
      {"720p-condensed-survival-5-18.png", "518"},
      {"720p-jpeg-condensed-survival-7-30.png", "730"},
      {"720p-jpeg-round-narrow-survival-34-15.png", "3415"},
      // Read with the colon taken for a digit, and again with the colon's columns blank, the
      // engine reads the same other time in both (2:58 as 2:53, 5:22 as 6:22, 1:32 as 1:52).
      {"720p-jpeg-narrow-survival-2-58.png", "258"},
      {"720p-jpeg-narrow-survival-5-22.png", "522"},
      {"720p-jpeg-round-narrow-survival-1-32.png", "132"},
      {"720p-jpeg-narrow-survival-7-33.png", "733"},
      {"1280x800-jpeg-condensed-survival-1-50.png", "150"},
      // The engine reads a 0 as a 9 with the colon and without it (9:02 as 9:92, 30:24 as 39:24):
      // only the dim ink's bowl, checked where the characters are as many as the digits, tells.
      {"720p-jpeg-condensed-survival-9-02.png", "902"},
      {"720p-jpeg-narrow-survival-30-24.png", "3024"},
      {"720p-jpeg-condensed-survival-26-20.png", "2620"},
      {"720p-jpeg-narrow-survival-7-40.png", "740"},
  };
  expect_time_never_another(*loaded, cases);
}

// Survival times at 720p in a JPEG whose colon the engine reads as a 1 or a 4 at every size it is
// sure at, cut from generated screens: read again without the colon, with its columns cut out down
// to the seconds' gap, the engine reads the same digits, and the time is read. (Shown the gap
// blank, it is sure of 12:11 at no size.) The 8:48, 6:22 and 19:11 have a digit with one blank
// row in the mask.
TEST(ValueCrops, ATimeWhoseColonReadsAsADigitIsReadWithoutIt) {
  const auto& loaded = templates::shared_templates();
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  struct Case {
    const char* file;
    std::string want;
  } cases[] = {
      {"720p-jpeg-narrow-survival-9-31.png", "931"},    {"720p-jpeg-narrow-survival-8-28.png", "828"},
      {"720p-condensed-survival-5-18.png", "518"},      {"720p-jpeg-narrow-survival-12-11.png", "1211"},
      {"720p-jpeg-condensed-survival-8-48.png", "848"}, {"720p-jpeg-condensed-survival-6-22.png", "622"},
      {"720p-jpeg-narrow-survival-19-11.png", "1911"},
  };
  for (const auto& c : cases) {
    image::DecodedImage img = load_crop(c.file, "values");
    ASSERT_GT(img.width, 0u) << c.file;
    auto got = box_digit_text(*loaded, img, {0, 0, img.width, img.height}, image::BinarizeRule::Brightness, 1, true);
    EXPECT_EQ(got, std::optional<std::string>(c.want)) << c.file;
  }
}

// Survival times of light narrow faces at 720p in a JPEG, cut from generated screens: the mask
// holds their thin strokes in pieces, and the engine, shown the pieces, read a 6 as a 4 or a 5 as
// an 8 (4:06 as 4:04, 9:41 as 9:44, 7:35 as 7:38). The dim ink holds the strokes whole and is read
// otherwise; the times stay unread when this was written, and may become read only as their own.
TEST(ValueCrops, ATimeTheDimInkReadsOtherwiseIsNeverReadAsAnother) {
  const auto& loaded = templates::shared_templates();
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  const TimeCase cases[] = {
      {"720p-jpeg-round-narrow-survival-4-06.png", "406"},
      {"720p-jpeg-narrow-survival-9-41.png", "941"},
      {"720p-jpeg-round-narrow-survival-7-35.png", "735"},
  };
  expect_time_never_another(*loaded, cases);
}

// Placements of a light face at 720p and 1366×768 in a JPEG, cut from generated screens: the thin
// strokes of a 1 or of a 2's curve stand under the mask's threshold nearly all along, and the mask
// keeps only a speck of them, which both readers passed over; 13 was stored as 3 and 12 as 1. In
// the dim yellow ink those figures stand whole, and the placement stays unread. A "#" the mask
// holds only in part, whole in the dim ink, is no lost figure: the #17 and the #7 are read, the
// latter though the mask keeps only a third of the 7's height.
TEST(ValueCrops, APlacementIsReadAsItsFigureOrLeftUnread) {
  const auto& loaded = templates::shared_templates();
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  struct Case {
    const char* file;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {"720p-jpeg-light-placement-13.png", std::nullopt},
      {"1366x768-jpeg-light-placement-12.png", std::nullopt},
      {"720p-jpeg-narrow-placement-hash-17.png", 17u},
      {"720p-jpeg-light-placement-hash-7.png", 7u},
      // The mask keeps a 9 without the right side of its bowl: read so, it is a 5 or a 4.
      {"720p-jpeg-light-placement-9-side-lost.png", std::nullopt},
      {"720p-jpeg-light-placement-9-side-pale.png", 9u},
      // A narrow face's 3 whose ends reach round to its middle, which the templates take for an 8.
      {"720p-narrow-placement-3.png", 3u},
      // A "#" shorter and narrower than the figure after it, its two strokes apart, is no 1.
      {"1366x768-small-hash-placement-6.png", 6u},
      {"1366x768-small-hash-placement-10.png", 10u},
      // An old-style face's 1, shorter than the figure after it (in the JPEGs, its flag cut from
      // its stem by a pixel, or a foot as wide as the figure under it): left out as no digit, the
      // 17 read as 7 and the #16 as 6.
      {"720p-jpeg-oldstyle-placement-17.png", 17u},
      {"720p-oldstyle-placement-17.png", 17u},
      {"720p-jpeg-oldstyle-hash-placement-16.png", 16u},
      // A "#" whose bars a JPEG paled between its strokes: the mask keeps one stroke with stubs of
      // the bars, as short and narrow as such a 1, but the dim ink joins it to the other stroke.
      {"720p-jpeg-hash-stroke-placement-9.png", 9u},
      // The right stroke of a small "#" whose other stroke the box's edge cuts off, stubs of the
      // bars on either side: beyond the edge the dim ink shows nothing, and the stroke is no 1.
      {"900p-jpeg-hash-edge-placement-16.png", 16u},
  };
  for (const auto& c : cases) {
    image::DecodedImage img = load_crop(c.file, "values");
    ASSERT_GT(img.width, 0u) << c.file;
    EXPECT_EQ(read_placement_box(*loaded, img, {0, 0, img.width, img.height}), c.want) << c.file;
  }
}

}  // namespace
}  // namespace varo::matches::recognize
