// The second reader: figures the templates leave undecided go to the OCR engine, which is taken
// only when it reads as many characters as there are glyphs and agrees with every glyph a template
// decides. A face the templates know nothing of shows it: templates without a variant decide no
// glyph at all.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "matches/recognize.hpp"
#include "tools/matchgen/screens.hpp"

namespace varo::matches::recognize {
namespace {

namespace mg = tools::matchgen;
namespace tpl = templates;

// `text` in white, in the face `font`, on the summary's dark ground (smaller than the decoder takes
// a screenshot, so converted here).
image::DecodedImage drawn(const std::string& text, const char* font, int size) {
  cv::Mat canvas(size * 2, size * int(text.size() + 2), CV_8UC3, cv::Scalar(39, 28, 22));
  mg::draw_text(canvas, mg::digit_font_path(*mg::digit_font_index(font)), text, cv::Point(size / 2, size * 3 / 2), size,
                cv::Scalar(235, 235, 235), std::max(2.6, 0.2 * size));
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

TEST(SecondReader, ShapesThatAreNotTheValueStayUnread) {
  // A clock without its colon; a clock with it reads.
  EXPECT_EQ(read(deciding_nothing(), drawn("1234", "lato", 21), 1, true), std::nullopt);
  EXPECT_EQ(read(deciding_nothing(), drawn("12:34", "lato", 21), 1, true), std::optional<std::string>("1234"));
  EXPECT_EQ(read(deciding_nothing(), image::DecodedImage{}), std::nullopt);
}

}  // namespace
}  // namespace varo::matches::recognize
