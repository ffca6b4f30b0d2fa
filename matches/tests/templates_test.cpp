/*
 * Checks the path from a pixel mask to digits, and the parser that supplies the digit templates.
 * Masks come from text art or from the synthetic drawing helper; split_glyphs cuts them into
 * glyphs, classify_glyph scores a glyph against the digit classes, and read_digits joins both
 * steps into a string or refuses. The parser is fed JSON built here from zero-filled grids, so its
 * checks need no real template data; the last test loads the built-in document instead.
 */
#include <gtest/gtest.h>

#include "matches/templates.hpp"
#include "matches/tests/synthetic.hpp"

namespace varo::matches::templates {
namespace {

using matches::testing::draw;
using matches::testing::synthetic_templates;

// Needs at least one row, and rows of equal length: the width comes from the first row alone and
// pixels are appended in reading order, so a longer or shorter row would shift the ones after it.
image::BinaryMask mask_of(std::vector<std::string> rows) {
  image::BinaryMask m;
  m.height = static_cast<std::uint32_t>(rows.size());
  m.width = static_cast<std::uint32_t>(rows[0].size());
  for (const auto& r : rows)
    for (char c : r) m.pixels.push_back(c == '#');
  return m;
}

TEST(SplitGlyphs, GapsAndDrops) {
  struct Case {
    std::vector<std::string> rows;
    // The number of adjoining blank columns that ends a glyph. With 2, the one blank in ##.## is
    // bridged and the width is 2 + 1 + 2 = 5; with 1, it splits the strokes into 2 and 2.
    int gap;
    std::vector<std::uint32_t> widths;
  } cases[] = {
      {{"##.##", "##.##", "##.##"}, 2, {5}},  // one blank column bridged
      {{"##.##", "##.##", "##.##"}, 1, {2, 2}},
      {{"##..##", "##..##", "##..##"}, 2, {2, 2}},  // two blank columns always split
      {{"##..##", "##..##", "##..##"}, 1, {2, 2}},
      {{"#..##", "#..##", "#..##"}, 2, {2}},  // a one-column run is dropped even when tall
      {{"##.", "##.", "##."}, 2, {3}},        // a bridged blank last column stays in the run
  };
  for (const auto& c : cases) {
    auto glyphs = split_glyphs(mask_of(c.rows), c.gap);
    std::vector<std::uint32_t> widths;
    for (const auto& g : glyphs) widths.push_back(g.width);
    EXPECT_EQ(widths, c.widths) << c.rows[0] << " gap " << c.gap;
  }
}

TEST(SplitGlyphs, ShortMarksBesideDigits) {
  std::vector<std::string> rows(20, "##......##");  // a one-row dash between two 20-row strokes
  // The dash has two blank columns on either side, so at gap 2 it is a run of its own and would be
  // a third glyph if its height did not rule it out beside the strokes.
  rows[10] = "##..##..##";
  auto glyphs = split_glyphs(mask_of(rows), 2);
  ASSERT_EQ(glyphs.size(), 2u);
  // Only one-row marks: they stay.
  EXPECT_EQ(split_glyphs(mask_of({"##..##"}), 2).size(), 2u);
}

TEST(NormalizeGlyph, SinglePixelFillsTheGrid) {
  // Only the centre pixel is set. A grid full of ones shows that the blank margin is cut away
  // before scaling; otherwise zeros would surround the pixel.
  Glyph g{{0, 0, 0, 0, 1, 0, 0, 0, 0}, 3, 3};
  auto grid = normalize_glyph(g);
  ASSERT_TRUE(grid.has_value());
  for (float v : *grid) ASSERT_EQ(v, 1.0f);
  EXPECT_FALSE(normalize_glyph(Glyph{{0, 0, 0, 0}, 2, 2}).has_value());
}

TEST(ClassifyGlyph, TiesAndSingleClass) {
  auto t = synthetic_templates();
  auto glyphs = split_glyphs(draw("7"), 2);
  ASSERT_EQ(glyphs.size(), 1u);
  auto c = classify_glyph(t.digits, glyphs[0]);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->first, "7");
  EXPECT_FLOAT_EQ(c->second, 1.0f);
  // Two classes holding the same grid: an exact tie is refused.
  DigitClasses tie{{"1", {testing::digit_grid(7)}}, {"2", {testing::digit_grid(7)}}};
  // Both classes match perfectly, yet the best score leads the second by nothing, so a high score
  // alone is not enough for an answer.
  EXPECT_FALSE(classify_glyph(tie, glyphs[0]).has_value());
  // A single class: second = 0.
  DigitClasses one{{"7", {testing::digit_grid(7)}}};
  EXPECT_TRUE(classify_glyph(one, glyphs[0]).has_value());
}

TEST(ReadDigits, Table) {
  auto t = synthetic_templates();
  struct Case {
    std::string text;
    int gap;
    // True demands that a separator be found and left out of the text: 12:34 gives 1234, while a
    // plain 1234 gives nothing.
    bool separator;
    std::optional<std::string> reading;
  } cases[] = {
      {"12345678", 2, false, "12345678"}, {"123456789", 2, false, std::nullopt},  // nine digits
      {"12:34", 1, true, "1234"},         {"1234", 1, true, std::nullopt},        // no separator dropped
      {"12/34", 1, true, "1234"},         {".42", 2, false, "42"},  // noise that fails the screen is dropped
      {"4|2", 2, false, std::nullopt},  // an unrecognised glyph that passes the screen spoils it
      {"", 2, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read_digits(t.digits, draw(c.text), c.gap, c.separator);
    // A mismatch ends the test here, so past this line a reading in r means the case holds one too
    // and can be dereferenced.
    ASSERT_EQ(r.has_value(), c.reading.has_value()) << c.text;
    if (r) {
      EXPECT_EQ(r->text, *c.reading) << c.text;
    }
  }
}

TEST(ExplainGlyphs, OneEntryPerGlyph) {
  auto t = synthetic_templates();
  auto e = explain_glyphs(t.digits, draw("3.5"));
  // The dot keeps its entry here, though read_digits drops such noise, which puts the 5 at index
  // 2.
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].text, "3");
  EXPECT_FLOAT_EQ(e[0].score, 1.0f);
  EXPECT_EQ(e[2].text, "5");
}

std::string grid_json(int rows, int cols) {
  std::string row = "[";
  for (int c = 0; c < cols; ++c) row += c ? ",0" : "0";
  row += "]";
  std::string g = "[";
  for (int r = 0; r < rows; ++r) g += (r ? "," : "") + row;
  return g + "]";
}

// Builds a document with one 32 × 24 grid for each digit. The value of replace_key is swapped for
// raw JSON, which may be malformed on purpose; a key that matches no digit leaves the document
// whole.
std::string doc_with(const std::string& replace_key, const std::string& replace_value, bool drop_nine = false) {
  std::string s = "{\"templates\":{";
  for (int d = 0; d <= 9; ++d) {
    // Commas are written before entries, so leaving out the last one still gives valid JSON and
    // the test reaches the coverage check.
    if (drop_nine && d == 9) continue;
    std::string key(1, char('0' + d));
    std::string value = "[" + grid_json(32, 24) + "]";
    if (key == replace_key) value = replace_value;
    // The parentheses make the right side a std::string first; without them two character pointers
    // would be added, which does not compile.
    s += (d ? "," : "") + ("\"" + key + "\":" + value);
  }
  return s + "}}";
}

TEST(LoadTemplates, Errors) {
  struct Case {
    std::string doc;
    std::string error;  // prefix
  } cases[] = {
      {doc_with("", "").substr(0, 40), "数字模板库损坏："},
      {doc_with("7", "[" + grid_json(31, 24) + "]"), "数字 7 的模板尺寸不符"},
      {doc_with("7", "[" + grid_json(32, 23) + "]"), "数字 7 的模板尺寸不符"},
      {doc_with("", "", true), "数字模板未覆盖 0–9"},
      {"{\"templates\":{\"10\":[]}}", "数字模板包含非法键"},
      {"{\"punctuation\":{}}", "数字模板库损坏："},
      {"{\"templates\":{\"0\":[],\"0\":[]}}", "数字模板库损坏："},
      {"{\"templates\":{\"0\":[[[\"x\"]]]}}", "数字模板库损坏："},
      {doc_with("", "") + " x", "数字模板库损坏："},
  };
  for (const auto& c : cases) {
    auto r = parse_templates(c.doc);
    ASSERT_FALSE(r.has_value()) << c.doc.substr(0, 60);
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
  // An empty list still counts as covering its digit: the document is accepted with 10 - 1 = 9
  // grids.
  auto ok = parse_templates(doc_with("5", "[]"));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->digit_grid_count(), 9u);
}

TEST(LoadTemplates, BuiltInDocument) {
  const auto& t = shared_templates();
  ASSERT_TRUE(t.has_value()) << t.error();
  // These counts pin the built-in document, so adding or removing a template there means changing
  // them here.
  EXPECT_EQ(t->digit_grid_count(), 94u);
  EXPECT_EQ(t->separators.size(), 4u);
  // The same object every time: loaded once.
  EXPECT_EQ(&shared_templates(), &t);
}

}  // namespace
}  // namespace varo::matches::templates
