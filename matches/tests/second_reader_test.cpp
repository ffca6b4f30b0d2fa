// The second reader: figures the templates leave undecided go to the OCR engine, which is taken
// only when it reads as many characters as there are glyphs and agrees with every glyph a template
// decides. A face the templates know nothing of shows it: templates without a variant decide no
// glyph at all.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "matches/recognize.hpp"
#include "tools/matchgen/screens.hpp"

namespace varo::matches::recognize {
namespace {

namespace mg = tools::matchgen;
namespace tpl = templates;

// `text` in white, in the face `font` drawn `narrow` of its width, on the summary's dark ground
// (smaller than the decoder takes a screenshot, so converted here).
image::DecodedImage drawn(const std::string& text, const char* font, int size, double narrow = 1) {
  cv::Mat canvas(size * 2, size * int(text.size() + 2), CV_8UC3, cv::Scalar(39, 28, 22));
  mg::draw_text(canvas, mg::digit_font_path(*mg::digit_font_index(font)), text, cv::Point(size / 2, size * 3 / 2), size,
                cv::Scalar(235, 235, 235), std::max(2.6, 0.2 * size), 0, 0, narrow);
  image::DecodedImage img;
  img.width = std::uint32_t(canvas.cols);
  img.height = std::uint32_t(canvas.rows);
  for (int y = 0; y < canvas.rows; ++y)
    for (int x = 0; x < canvas.cols; ++x) {
      auto p = canvas.at<cv::Vec3b>(y, x);
      img.pixels.insert(img.pixels.end(), {p[2], p[1], p[0]});
    }
  img.content = {0, 0, img.width, img.height};
  return img;
}

// `img` as a JPEG of `quality` decodes it (0: as it is).
image::DecodedImage smeared(const image::DecodedImage& img, int quality) {
  if (!quality) return img;
  cv::Mat bgr(int(img.height), int(img.width), CV_8UC3);
  for (int y = 0; y < bgr.rows; ++y)
    for (int x = 0; x < bgr.cols; ++x) {
      const std::uint8_t* p = &img.pixels[(std::size_t(y) * img.width + std::size_t(x)) * 3];
      bgr.at<cv::Vec3b>(y, x) = cv::Vec3b(p[2], p[1], p[0]);
    }
  const std::string bytes = mg::encode(bgr, ".jpg", quality);
  // Too small a picture for the recognizer's decoder, which takes whole screenshots only.
  const cv::Mat smeared =
      cv::imdecode(cv::Mat(1, int(bytes.size()), CV_8UC1, const_cast<char*>(bytes.data())), cv::IMREAD_COLOR);
  image::DecodedImage out = img;
  out.pixels.clear();
  for (int y = 0; y < smeared.rows; ++y)
    for (int x = 0; x < smeared.cols; ++x) {
      auto p = smeared.at<cv::Vec3b>(y, x);
      out.pixels.insert(out.pixels.end(), {p[2], p[1], p[0]});
    }
  return out;
}

// `text` drawn, as a JPEG of `quality` decodes it (0: as drawn).
image::DecodedImage drawn_as(const std::string& text, const char* font, int size, int quality) {
  return smeared(drawn(text, font, size), quality);
}

image::PixelRect whole(const image::DecodedImage& img) { return {0, 0, img.width, img.height}; }

std::optional<std::string> read(const tpl::DigitTemplates& t, const image::DecodedImage& img, int gap = 2,
                                bool separator_mode = false) {
  return second_digits(t, img, whole(img), image::BinarizeRule::Brightness, gap, separator_mode);
}

// Ten classes without a variant: every glyph scores 0 and no template decides it.
tpl::DigitTemplates deciding_nothing() {
  tpl::DigitTemplates t;
  for (char c = '0'; c <= '9'; ++c) t.digits[std::string(1, c)] = {};
  return t;
}

// Templates whose only variant of `key` is the glyph at `index` of the picture: that glyph is
// decided as `key`, whatever it shows.
tpl::DigitTemplates deciding(const image::DecodedImage& img, std::size_t index, char key) {
  tpl::DigitTemplates t = deciding_nothing();
  auto glyphs = tpl::split_glyphs(image::binarize(img, whole(img), image::BinarizeRule::Brightness), 2);
  t.digits[std::string(1, key)] = {*tpl::normalize_glyph(glyphs.at(index))};
  return t;
}

TEST(SecondReader, ReadsWhatNoTemplateDecides) {
  struct Case {
    const char* text;
    const char* font;
    int size;
  };
  for (const Case& c :
       {Case{"17", "lato", 24}, Case{"2718", "roboto-condensed", 21}, Case{"40", "liberation-sans", 30}}) {
    EXPECT_EQ(read(deciding_nothing(), drawn(c.text, c.font, c.size)), std::optional<std::string>(c.text))
        << c.text << " " << c.font;
  }
}

TEST(SecondReader, AGlyphTheReadersDisagreeOnLeavesTheValueUnread) {
  const auto img = drawn("17", "lato", 24);
  // The templates take the "1" for a 4: the value is left unread, never 17 nor 47.
  EXPECT_EQ(read(deciding(img, 0, '4'), img), std::nullopt);
  // Agreeing on the glyph it decides, the value is read.
  EXPECT_EQ(read(deciding(img, 0, '1'), img), std::optional<std::string>("17"));
}

TEST(SecondReader, ATemplateDigitTheGlyphsShapeRulesOutIsTheEnginesToRead) {
  // Templates that take a glyph for a digit of another shape (a nimbus 3 whose long ends nearly
  // close its bowls, for an 8 with no hole): their reading is none, and the engine reads the glyph.
  struct Case {
    const char* text;
    const char* font;
    char taken_for;
  };
  for (const Case& c : {Case{"3", "nimbus-sans", '8'}, Case{"5", "lato", '6'}, Case{"2", "liberation-sans", '0'},
                        Case{"7", "dejavu-sans", '9'}}) {
    const auto img = drawn(c.text, c.font, 34);
    const auto t = deciding(img, 0, c.taken_for);
    auto own = read_box_digits(t, img, whole(img), image::BinarizeRule::Brightness, 2, false);
    EXPECT_EQ(own ? std::optional<std::string>(own->text) : std::nullopt, std::nullopt) << c.text << " " << c.font;
    EXPECT_EQ(box_digit_text(t, img, whole(img), image::BinarizeRule::Brightness, 2, false),
              std::optional<std::string>(c.text))
        << c.text << " " << c.font;
  }
}

// `img` with the ink of its columns [from, to) dimmed to `share` of its brightness over the ground.
image::DecodedImage dimmed(image::DecodedImage img, std::uint32_t from, std::uint32_t to, double share) {
  for (std::uint32_t y = 0; y < img.height; ++y)
    for (std::uint32_t x = from; x < to && x < img.width; ++x)
      for (int k = 0; k < 3; ++k) {
        std::uint8_t& v = img.pixels[(std::size_t(y) * img.width + x) * 3 + std::size_t(k)];
        const int ground = k == 0 ? 22 : k == 1 ? 28 : 39;
        v = std::uint8_t(std::clamp(ground + int(share * (int(v) - ground)), 0, 255));
      }
  return img;
}

TEST(SecondReader, ADigitTooDimForTheMaskIsNeverLeftOut) {
  // A dim 1 under the mask's threshold, beside digits bright enough for it: without it the value
  // is another number (14 read as 4, 10:14 as 0:4). It stands whole in the dim ink, and the value
  // is read from that; drawn as bright as the others, it reads.
  struct Case {
    const char* text;
    const char* font;
    int gap;
    bool clock;
    const char* digits;
  };
  for (const Case& c : {Case{"14", "lato", 2, false, "14"}, Case{"17", "roboto-condensed", 2, false, "17"},
                        Case{"10:14", "liberation-sans", 1, true, "1014"}}) {
    const auto img = drawn(c.text, c.font, 24);
    const auto glyphs = tpl::split_glyphs(image::binarize(img, whole(img), image::BinarizeRule::Brightness), c.gap);
    ASSERT_GE(glyphs.size(), 2u) << c.text;
    const std::uint32_t end = glyphs[0].left + glyphs[0].width + 1;
    EXPECT_EQ(box_digit_text(deciding_nothing(), img, whole(img), image::BinarizeRule::Brightness, c.gap, c.clock),
              std::optional<std::string>(c.digits))
        << c.text << " " << c.font;
    EXPECT_EQ(box_digit_text(deciding_nothing(), dimmed(img, 0, end, 0.45), whole(img), image::BinarizeRule::Brightness,
                             c.gap, c.clock),
              std::optional<std::string>(c.digits))
        << c.text << " " << c.font << " with its first digit dim";
  }
}

TEST(SecondReader, AValueTheMaskHoldsOnlyThinlyReadsOnlyWhereTheDigitStandsInIt) {
  // A whole value drawn dim, its glyphs far taller in the dim ink than in the mask: where the mask
  // holds two fifths of a wide digit's height, the digit is drawn thinly and the engine reads it;
  // where it holds a speck, the engine would read another digit (3 as 2 or 4, 13 as 23), and the
  // value is read from the dim ink, where it stands whole. Where the dim ink holds only a speck
  // of it in turn, it stays unread.
  struct Case {
    const char* text;
    const char* font;
    int size;
    std::optional<std::string> read, faint;
  };
  for (const Case& c :
       {Case{"7", "liberation-sans", 14, "7", std::nullopt}, Case{"3", "comfortaa", 14, "3", std::nullopt},
        Case{"3", "liberation-sans", 12, "3", std::nullopt}, Case{"13", "lato", 12, "13", std::nullopt}}) {
    const auto img = drawn(c.text, c.font, c.size);
    EXPECT_EQ(box_digit_text(deciding_nothing(), dimmed(img, 0, img.width, 0.6), whole(img),
                             image::BinarizeRule::Brightness, 2, false),
              c.read)
        << c.text << " " << c.font << " " << c.size;
    EXPECT_EQ(box_digit_text(deciding_nothing(), dimmed(img, 0, img.width, 0.4), whole(img),
                             image::BinarizeRule::Brightness, 2, false),
              c.faint)
        << c.text << " " << c.font << " " << c.size << " faint";
  }
}

TEST(SecondReader, AThinOneTheMaskHoldsASliverOfIsNeverDroppedFromTheValue) {
  // A narrow face's hairline 1 in a small JPEG: the mask holds a sliver of it, narrower than the
  // screen takes a digit for, and the engine does not see it at every size. Dropped, the value is
  // another number (14 read as 4, 41 as 4, 16 as 6, 13 as 3); it is read whole or left unread.
  struct Case {
    const char* text;
    const char* font;
    double narrow;
    int size, quality;
  };
  for (const Case& c : {Case{"41", "comfortaa", 0.7, 11, 70}, Case{"41", "urw-gothic", 0.6, 12, 70},
                        Case{"14", "league-spartan", 0.6, 10, 60}, Case{"14", "urw-gothic", 0.6, 11, 60},
                        Case{"16", "comfortaa", 0.8, 13, 60}, Case{"13", "cantarell", 0.7, 10, 60},
                        Case{"31", "urw-gothic", 0.6, 10, 60}, Case{"13", "urw-gothic", 0.8, 13, 60}}) {
    const auto img = smeared(drawn(c.text, c.font, c.size, c.narrow), c.quality);
    const auto text = box_digit_text(deciding_nothing(), img, whole(img), image::BinarizeRule::Brightness, 2, false);
    EXPECT_TRUE(!text || *text == c.text) << c.text << " in " << c.font << " at " << c.size << " read as " << *text;
  }
}

TEST(SecondReader, ShapesThatAreNotTheValueStayUnread) {
  // A clock without its colon; a clock with it reads.
  EXPECT_EQ(read(deciding_nothing(), drawn("1234", "lato", 21), 1, true), std::nullopt);
  EXPECT_EQ(read(deciding_nothing(), drawn("12:34", "lato", 21), 1, true), std::optional<std::string>("1234"));
  EXPECT_EQ(read(deciding_nothing(), image::DecodedImage{}), std::nullopt);
}

// The tallest glyph of a picture of one digit: the digit, a speck of the JPEG's smear beside it or
// not.
std::optional<tpl::Glyph> digit_glyph(const image::DecodedImage& img) {
  auto glyphs = tpl::split_glyphs(image::binarize(img, whole(img), image::BinarizeRule::Brightness), 2);
  if (glyphs.empty()) return std::nullopt;
  return *std::max_element(glyphs.begin(), glyphs.end(),
                           [](const tpl::Glyph& a, const tpl::Glyph& b) { return a.height < b.height; });
}

TEST(SecondReader, AGlyphsShapeNeverRulesOutItsOwnDigit) {
  // What the engine reads for a glyph is set aside where the shape rules it out; ruling out the
  // glyph's own digit would leave only its misreadings standing. Every face that shaped the
  // reading, from digits smaller than a 720p screen's (8 pixels tall) up, drawn and smeared by a
  // JPEG. (At the smallest size the smear can take a thin 1 away whole: nothing is left to judge.)
  int judged = 0, drawn_digits = 0;
  for (const std::string& face : mg::tuning_faces())
    for (int size : {11, 15, 19, 24, 34})
      for (int quality : {0, 70})
        for (char d = '0'; d <= '9'; ++d) {
          ++drawn_digits;
          auto g = digit_glyph(drawn_as(std::string(1, d), face.c_str(), size, quality));
          if (!g) continue;
          ++judged;
          EXPECT_FALSE(shape_denies(d, *g)) << d << " in " << face << " at " << size << " q" << quality;
        }
  EXPECT_GE(100 * judged, 99 * drawn_digits) << judged << " of " << drawn_digits;
}

// A glyph drawn in rows of '#' (ink) and '.'.
tpl::Glyph glyph_of(const std::vector<std::string>& rows) {
  tpl::Glyph g;
  g.height = std::uint32_t(rows.size());
  g.width = std::uint32_t(rows.front().size());
  for (const auto& r : rows)
    for (char c : r) g.pixels.push_back(c == '#');
  return g;
}

// A 0 twenty rows tall whose top stroke the mask's threshold has cut `gap` pixels wide, as it
// cuts a thin face's flat strokes in an orange a JPEG has paled.
tpl::Glyph cut_zero(int gap) {
  std::string top = "..##########..", under = ".############.";
  for (int i = 0; i < gap; ++i) top[std::size_t(6 + i)] = under[std::size_t(6 + i)] = '.';
  std::vector<std::string> rows{top, under};
  for (int i = 0; i < 16; ++i) rows.push_back("###........###");
  rows.push_back(".############.");
  rows.push_back("..##########..");
  return glyph_of(rows);
}

TEST(SecondReader, ABowlCutOpenByAPixelOrTwoIsStillABowl) {
  struct Case {
    int gap;
    bool zero_ruled_out;
  } cases[] = {{0, false}, {1, false}, {2, false}, {5, true}};
  for (const Case c : cases) {
    const tpl::Glyph g = cut_zero(c.gap);
    EXPECT_EQ(shape_denies('0', g), c.zero_ruled_out) << "gap " << c.gap;
    // Whatever the gap, the bowl through the whole height is a 0's: a 6's stands low, a 9's high.
    EXPECT_TRUE(shape_denies('6', g) || c.zero_ruled_out) << "gap " << c.gap;
    EXPECT_TRUE(shape_denies('9', g) || c.zero_ruled_out) << "gap " << c.gap;
  }
  // A 5's side stands open down a column: the gap a row's bridge closes is not that one.
  const tpl::Glyph five = glyph_of({"############", "############", "###.........", "###.........", "###.........",
                                    "###.........", "###.........", "##########..", "###########.", ".........###",
                                    "..........##", "..........##", "..........##", "..........##", "..........##",
                                    "..........##", ".........###", "###########.", "##########..", "............"});
  for (char closed : {'0', '6', '8', '9'}) EXPECT_TRUE(shape_denies(closed, five)) << closed;
}

TEST(SecondReader, AnOpenSideRulesOutTheDigitsClosedThere) {
  // The engine's sure readings of a smeared 720p figure at some of its sizes: a 5 as a 9 or a 3,
  // a 3 as a 5. A 5's upper half stands open on the right, a 3's on the left. Digits 11 pixels
  // tall (a 720p screen's) and 13 to 16; the narrowest faces' digits are too few pixels wide for a
  // side to tell, and the share of the cases ruled out in all the faces must hold.
  struct Case {
    char drawn;
    const char* ruled_out;
    int size;
    int percent;  // of the faces' cases, at least
  };
  for (const Case c :
       {Case{'5', "0389", 15, 80}, Case{'5', "0389", 19, 90}, Case{'3', "0589", 15, 55}, Case{'3', "0589", 19, 85}}) {
    int n = 0, ruled_out = 0;
    for (const std::string& face : mg::tuning_faces())
      for (int quality : {0, 70}) {
        auto g = digit_glyph(drawn_as(std::string(1, c.drawn), face.c_str(), c.size, quality));
        ASSERT_TRUE(g) << c.drawn << " in " << face << " at " << c.size << " q" << quality;
        for (const char* r = c.ruled_out; *r; ++r) {
          ++n;
          ruled_out += shape_denies(*r, *g);
        }
      }
    EXPECT_GE(100 * ruled_out, c.percent * n) << c.drawn << " at " << c.size << ": " << ruled_out << " of " << n;
  }
}

TEST(SecondReader, AZeroWhoseSideIsTooDimForTheMaskIsNeverReadAsAnotherDigit) {
  // A light face's 0 at 720p whose left side a JPEG's smear paled under the mask's threshold: shown
  // only the shades beside the mask's ink, the engine reads the 0 with its side cut away as a 9, a
  // 3 or a 2 (10 as 19, 570 as 579), sure of it at every size. The value is read right or not at
  // all.
  struct Case {
    const char* text;
    const char* font;
    int size;
    int quality;
    double share;  // of the side's brightness over the ground
  };
  for (const Case& c : {Case{"10", "comfortaa-narrow", 12, 0, 0.45}, Case{"10", "nimbus-sans-narrow", 14, 0, 0.55},
                        Case{"10", "urw-gothic-book", 14, 75, 0.45}, Case{"0", "urw-gothic-book", 14, 75, 0.62},
                        Case{"60", "comfortaa-narrow", 12, 75, 0.55}, Case{"570", "urw-gothic-book", 14, 75, 0.55},
                        Case{"570", "bebas-neue-regular", 12, 75, 0.45}}) {
    const auto img = drawn(c.text, c.font, c.size);
    const auto glyphs = tpl::split_glyphs(image::binarize(img, whole(img), image::BinarizeRule::Brightness), 2);
    ASSERT_FALSE(glyphs.empty()) << c.text << " " << c.font;
    const tpl::Glyph& zero = glyphs.back();
    const auto cut =
        smeared(dimmed(img, zero.left, zero.left + std::max<std::uint32_t>(1, zero.width / 3), c.share), c.quality);
    const auto got = box_digit_text(deciding_nothing(), cut, whole(cut), image::BinarizeRule::Brightness, 2, false);
    EXPECT_TRUE(!got || *got == c.text) << c.text << " in " << c.font << " at " << c.size << " q" << c.quality
                                        << " read as " << got.value_or("-");
  }
}

TEST(SecondReader, AZeroOfATimeWhoseSideIsTooDimForTheMaskIsNeverReadAsAnotherDigit) {
  // The same 0 among a time's seconds, read apart from the minutes beside its colon: the engine
  // reads the 0 with its side cut as a 9 (6:30 as 6:39) or a 6. The dim ink holds the 0's
  // bowl whole; the time is read right or not at all.
  struct Case {
    const char* text;
    const char* font;
    int size;
    int quality;
    double share;
    bool right;  // the side cut (the left one otherwise)
  };
  for (const Case& c :
       {Case{"6:30", "nimbus-sans-narrow", 14, 75, 0.5, false}, Case{"26:20", "urw-gothic-book", 14, 75, 0.5, false},
        Case{"7:50", "comfortaa-narrow", 13, 75, 0.5, true}, Case{"9:10", "urw-gothic-book", 13, 75, 0.5, true}}) {
    const auto img = drawn(c.text, c.font, c.size);
    const auto glyphs = tpl::split_glyphs(image::binarize(img, whole(img), image::BinarizeRule::Brightness), 1);
    ASSERT_FALSE(glyphs.empty()) << c.text << " " << c.font;
    const tpl::Glyph& zero = glyphs.back();
    const std::uint32_t third = std::max<std::uint32_t>(1, zero.width / 3);
    const std::uint32_t from = c.right ? zero.left + zero.width - third : zero.left;
    const auto cut = smeared(dimmed(img, from, from + third, c.share), c.quality);
    const auto got = box_digit_text(deciding_nothing(), cut, whole(cut), image::BinarizeRule::Brightness, 1, true);
    std::string digits = c.text;
    std::erase(digits, ':');
    EXPECT_TRUE(!got || *got == digits) << c.text << " in " << c.font << " at " << c.size << " q" << c.quality
                                        << " read as " << got.value_or("-");
  }
}

}  // namespace
}  // namespace varo::matches::recognize
