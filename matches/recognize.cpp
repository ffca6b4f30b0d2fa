#include "matches/recognize.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <numeric>

#include "core/digest.hpp"
#include "core/text.hpp"
#include "platform/ocr.hpp"

#include "matches/vision.hpp"

namespace varo::matches::recognize {

using image::BinarizeRule;
using image::BinaryMask;
using image::DecodedImage;
using image::PixelRect;
using image::RefRegion;
using image::round_u32;
namespace tpl = templates;

namespace {

bool env_set(const char* name) { return std::getenv(name) != nullptr; }

std::optional<std::uint32_t> decimal_u32(std::string_view digits) {
  std::uint32_t v = 0;
  if (digits.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

bool is_separator(const tpl::DigitTemplates& t, const tpl::GlyphGrid& grid) {
  for (const auto& s : t.separators)
    if (tpl::grid_similarity(grid.data(), grid.size(), s.data(), s.size()) >= 0.7f) return true;
  return false;
}

std::string block_text(const tpl::Glyph& g, std::uint32_t mask_height) {
  auto box = tpl::ink_box(g);
  if (!box) return "(true, 0, 0, 0, 0)";
  bool noise = !tpl::passes_screen(g, mask_height);
  return fmt::format("({}, {}, {}, {}, {})", noise, box->bottom - box->top, box->right - box->left, tpl::ink(g),
                     mask_height);
}

void print_triple_trace(const tpl::DigitTemplates& t, const BinaryMask& mask) {
  for (const auto& g : tpl::split_glyphs(mask, 2)) {
    auto grid = tpl::normalize_glyph(g);
    bool slash = grid && is_separator(t, *grid);
    auto digit = tpl::classify_glyph(t.digits, g);
    std::string d = digit ? fmt::format("Some((\"{}\", {}))", digit->first, digit->second) : "None";
    std::printf("triple block=%s slash=%s punctuation=%s digit=%s\n", block_text(g, mask.height).c_str(),
                slash ? "true" : "false", tpl::looks_like_stroke(g) ? "true" : "false", d.c_str());
  }
  std::fflush(stdout);
}

}  // namespace

namespace {

// Whether a glyph is as tall as the value's digits (the tallest glyph of its split): a digit, even
// where the glyph screen takes it for a stroke.
bool digit_tall(const tpl::Glyph& g, std::uint32_t tallest) {
  return 100 * std::uint64_t(g.height) >= 80 * std::uint64_t(tallest);
}

// Whether a glyph of `mask` that may be a character (one the screen keeps, or as tall as the
// digits) is denied by `denies` the character of `text` it stands for. The glyphs pair with the
// characters only where they are as many; otherwise nothing is denied.
template <typename Denies>
bool character_denied(const BinaryMask& mask, int gap, std::string_view text, Denies denies) {
  const auto glyphs = tpl::split_glyphs(mask, gap);
  const std::uint32_t M = tpl::tallest(glyphs);
  std::vector<const tpl::Glyph*> marks;
  for (const auto& g : glyphs)
    if (tpl::passes_screen(g, M) || digit_tall(g, M)) marks.push_back(&g);
  if (marks.size() != text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (denies(text[i], *marks[i])) return true;
  return false;
}

// Whether a glyph the screen drops stands a third of the digits' height or more: beside the digits
// of a value without a colon only specks of noise stand, well under that, and the sliver the mask
// holds of a thin 1 whose top a 720p JPEG dims, or a narrow face's hairline 1, stands above it.
// Dropped, the value loses that digit (12 read as 2, 41 as 4).
bool digit_high(const tpl::Glyph& g, std::uint32_t tallest) {
  auto box = tpl::ink_box(g);
  return box && 100 * std::uint64_t(box->bottom - box->top) >= 33 * std::uint64_t(tallest);
}

// The templates' digit for a glyph, where its width allows it: in every face only a 1 is drawn
// narrower than two fifths of its height, and a narrow face's 1 can fit the templates of a 3 or a
// 7 better than those of the 1.
std::optional<std::pair<std::string, float>> sure_class(const tpl::DigitTemplates& t, const tpl::Glyph& g) {
  auto c = tpl::classify_glyph(t.digits, g);
  if (!c || c->first == "1") return c;
  auto box = tpl::ink_box(g);
  if (box && 100 * std::uint64_t(box->right - box->left) < 40 * std::uint64_t(box->bottom - box->top))
    return std::nullopt;
  return c;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> hole_rows(const tpl::Glyph& g, bool bridged = false);

// Whether `c` is a digit with a closed bowl (0, 6, 8, 9) and the glyph, 16 pixels tall or more,
// has no hole.
bool bowl_without_hole(char c, const tpl::Glyph& g) {
  auto box = tpl::ink_box(g);
  if (!box || box->bottom - box->top < 16) return false;
  return (c == '0' || c == '6' || c == '8' || c == '9') && hole_rows(g).empty();
}

// The templates' reading of a mask, unless it leaves out a glyph as tall as the digits: the screen
// takes the plain bar of a narrow face's 1 for a stroke, and without it 211 reads as 2. Specks and
// the colon between minutes and seconds stand well under the digits' height.
std::optional<tpl::DigitReading> template_reading(const tpl::DigitTemplates& t, const BinaryMask& mask, int gap,
                                                  bool separator_mode) {
  auto reading = tpl::read_digits(t.digits, mask, gap, separator_mode);
  if (!reading) return std::nullopt;
  const auto glyphs = tpl::split_glyphs(mask, gap);
  const std::uint32_t M = tpl::tallest(glyphs);
  for (const auto& g : glyphs) {
    const bool classified = tpl::classify_glyph(t.digits, g).has_value(), screened = tpl::passes_screen(g, M);
    // A digit the templates name but its width rules out: the reading is not theirs to decide.
    // (A mark the screen drops, the colon, is no digit of it.)
    if (screened && classified && !sure_class(t, g)) return std::nullopt;
    // A digit with a bowl for a glyph of 16 pixels and more that has no hole (a nimbus 3 whose long
    // ends nearly close its bowls, taken for an 8) is no reading of theirs either: the engine
    // decides it. Smaller, a JPEG's smear fills the holes.
    if (classified && (screened || !separator_mode) && bowl_without_hole(tpl::classify_glyph(t.digits, g)->first[0], g))
      return std::nullopt;
    if (screened || !(separator_mode ? digit_tall(g, M) : digit_high(g, M))) continue;
    if (separator_mode || !classified) return std::nullopt;
  }
  return reading;
}

}  // namespace

std::optional<tpl::DigitReading> read_box_digits(const tpl::DigitTemplates& t, const DecodedImage& img,
                                                 const PixelRect& box, BinarizeRule rule, int gap,
                                                 bool separator_mode) {
  if (runs_past_edge(img, box, rule)) return std::nullopt;
  return template_reading(t, image::binarize(img, box, rule), gap, separator_mode);
}

namespace {

// The brightness (0 … 255) of the dimmest ink a value's glyphs are counted by, well above the
// ground under the values and well under the mask's own threshold: the threshold of
// `BinarizeRule::Dim`.
constexpr int kDimInk = image::kDimBrightness;
// The same for a value read at the dim threshold: the ground under the values stays darker.
constexpr int kFaintInk = 60;

// Whether the value shows more glyphs of its digits' height at a lower brightness than the mask
// holds: a thin face's dim 1 at a small size stays under the mask's threshold, and the value read
// without it is another number (10:14 read as 6:54), and where the mask holds only a speck of a
// dim 1, the engine reads the speck as a 4. Beside the digits lie only the colon, well under their
// height, and the dark ground. `exact`, for a mask at the dim threshold itself: the fainter ink
// must show as many glyphs as the mask holds, each whole from its top row to its bottom one. At
// 720p a JPEG's smear joins two digits in the faint ink, and the dim mask cuts a small 0 across
// its thin top; the engine reads such a value as another number (79 as 19, 2:50 as 2:59).
bool digit_left_out(const DecodedImage& img, const PixelRect& box, const BinaryMask& mask, int gap,
                    int dim_ink = kDimInk, bool exact = false) {
  if (mask.width == 0 || box.x0 + mask.width > img.width || box.y0 + mask.height > img.height) return false;
  BinaryMask dim;
  dim.width = mask.width;
  dim.height = mask.height;
  dim.pixels.reserve(std::size_t(dim.width) * dim.height);
  for (std::uint32_t y = box.y0; y < box.y0 + dim.height; ++y) {
    const std::uint8_t* row = img.pixels.data() + (std::size_t(y) * img.width + box.x0) * 3;
    for (std::uint32_t x = 0; x < dim.width; ++x, row += 3)
      dim.pixels.push_back(77 * row[0] + 150 * row[1] + 29 * row[2] > dim_ink * 256 ? 1 : 0);
  }
  // A glyph's height is its longest run of inked rows: a speck the split's columns join to a
  // digit, from the next label's row or the noise at the box's edge, stands apart from it.
  auto height = [](const tpl::Glyph& g) {
    std::uint32_t best = 0, run = 0;
    for (std::uint32_t y = 0; y < g.height; ++y) {
      bool inked = false;
      for (std::uint32_t x = 0; x < g.width && !inked; ++x) inked = g.pixels[std::size_t(y) * g.width + x];
      run = inked ? run + 1 : 0;
      best = std::max(best, run);
    }
    return best;
  };
  const auto glyphs = tpl::split_glyphs(mask, gap), dim_glyphs = tpl::split_glyphs(dim, gap);
  std::uint32_t M = 0;
  for (const auto& g : glyphs) M = std::max(M, height(g));
  if (M == 0) return false;
  // A digit the mask's threshold cuts across its thin middle is one glyph of some height there, and
  // whole in the dim ink: the mask's glyphs count from the glyph screen's least height, the dim
  // ones only as tall as the digits.
  std::size_t kept = 0, shown = 0;
  for (const auto& g : glyphs) kept += 100 * std::uint64_t(g.height) >= 55 * std::uint64_t(M);
  for (const auto& g : dim_glyphs) shown += 100 * std::uint64_t(height(g)) >= 80 * std::uint64_t(M);
  // A glyph of dim ink far taller than the mask's tallest: the mask holds a speck of the value,
  // which the engine reads as another digit. A digit wider than a 1's bar of which the mask still
  // holds two fifths of the height is a whole digit drawn thinly (a rounded face's thin strokes in
  // a 720p JPEG), which the engine, shown the picture's own shades, reads.
  for (const auto& g : dim_glyphs) {
    const std::uint32_t h = height(g);
    const bool narrow = 100 * std::uint64_t(g.width) < 40 * std::uint64_t(h);
    if (2 * h > 3 * M + 4 && (narrow || 5 * M < 2 * h)) return true;
  }
  if (exact) return shown != kept || M < tpl::tallest(glyphs);
  return shown > kept;
}

bool faint_shape_denies(const DecodedImage& img, const PixelRect& box, const BinaryMask& mask, std::string_view read,
                        const BinaryMask* keep_out = nullptr, bool open_digits_only = false);

// Whether the engine's reading gives a glyph another digit than the templates take it for, where
// the templates' digit was set aside only for the glyph's narrowness (there a narrow face's 1
// fits a 3 or a 7): other than a 1, the two readers disagree (a condensed face's 5, whose lower
// bowl nearly closes, read by the engine as a 6). The glyphs pair with the characters only where
// they are as many.
bool narrow_digit_disputed(const tpl::DigitTemplates& t, const BinaryMask& mask, int gap, std::string_view text) {
  return character_denied(mask, gap, text, [&](char read, const tpl::Glyph& g) {
    auto c = tpl::classify_glyph(t.digits, g);
    return c && c->first[0] != read && read != '1' && !sure_class(t, g);
  });
}

// Whether the dim ink's reading of a value differs from the mask's only where it closes a bowl
// that the mask's digit leaves open: a 3 or a 5 filled out to an 8 or a 9, a 5 to a 6. (A 6 or a
// 9 the dim ink reads as an 8 is no such case: the mask loses one of an 8's bowls as readily.)
bool dim_only_closes(std::string_view bright, std::string_view dim) {
  if (bright.size() != dim.size()) return false;
  static constexpr std::string_view kCloses[] = {"38", "39", "56", "58", "59"};
  for (std::size_t i = 0; i < bright.size(); ++i) {
    if (bright[i] == dim[i]) continue;
    const char pair[2] = {bright[i], dim[i]};
    if (std::find(std::begin(kCloses), std::end(kCloses), std::string_view(pair, 2)) == std::end(kCloses)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> box_digit_text(const tpl::DigitTemplates& t, const DecodedImage& img,
                                          const PixelRect& label_box, BinarizeRule rule, int gap, bool separator_mode) {
  auto whole = whole_value_box(img, label_box, rule);
  if (!whole) return std::nullopt;
  BinaryMask mask = image::binarize(img, *whole, rule);
  // The value read again from the dim ink, where a thin face's strokes stand whole, unless a digit
  // is left out even there or the dim mask does not hold each digit whole and apart.
  auto from_dim = [&]() -> std::optional<std::string> {
    auto dim_box = whole_value_box(img, label_box, BinarizeRule::Dim);
    if (!dim_box) return std::nullopt;
    const BinaryMask dim = image::binarize(img, *dim_box, BinarizeRule::Dim);
    if (digit_left_out(img, *dim_box, dim, gap, kFaintInk, true)) return std::nullopt;
    if (auto r = template_reading(t, dim, gap, separator_mode)) return r->text;
    auto text = second_digits(t, img, *dim_box, BinarizeRule::Dim, gap, separator_mode);
    if (text && narrow_digit_disputed(t, dim, gap, *text)) return std::nullopt;
    return text;
  };
  // A thin face's strokes drawn at a small size (a light or condensed cut) are shades under the
  // mask's threshold even in a sharp picture, and the mask holds specks of the value or nothing.
  if (rule == BinarizeRule::Brightness && digit_left_out(img, *whole, mask, gap)) return from_dim();
  if (auto r = template_reading(t, mask, gap, separator_mode)) return r->text;
  auto text = second_digits(t, img, *whole, rule, gap, separator_mode);
  if (text && narrow_digit_disputed(t, mask, gap, *text)) return std::nullopt;
  if (text && rule == BinarizeRule::Brightness) {
    // The engine shown a light face's strokes in pieces (a JPEG at 720p) reads digits they do not
    // make, sure of them: a 6 whose top the mask lost as a 4, a 5 as an 8. The dim ink holds those
    // strokes whole; where its reading differs, other than by a bowl it closes (it thickens a
    // heavy face's strokes: a 3 read there as an 8), the value is left to neither.
    const auto dim = from_dim();
    if (dim && !dim_only_closes(*text, *dim)) return std::nullopt;
    // Where the mask holds only one side of a thin 0 or of a 9's bowl (the other side under the
    // threshold in a sharp picture too), the engine reads a sure 3 or 5 in it; the dim ink closes
    // the bowl, as no such digit has it, and the value is read from the dim ink.
    std::string digits = *text;
    std::erase(digits, ':');
    if (faint_shape_denies(img, *whole, mask, digits, nullptr, true)) return dim;
  }
  return text;
}

namespace {

std::optional<std::uint32_t> read_below(const tpl::DigitTemplates& t, const DecodedImage& img, const PixelRect& box,
                                        std::uint32_t limit) {
  auto text = box_digit_text(t, img, box, BinarizeRule::Brightness, 2, false);
  if (!text) return std::nullopt;
  auto v = decimal_u32(*text);
  if (!v || *v >= limit) return std::nullopt;
  return v;
}

std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// A U+0020 space only: the placement line is matched more narrowly than the other labels.
std::string without_spaces(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != ' ') out += c;
  return out;
}

}  // namespace

std::string without_white_space(std::string_view text) {
  std::string out;
  for (auto part : text::split_unicode_ws(text)) out += part;
  return out;
}

Result<OcrEngine> create_ocr_engine() {
  auto e = platform::ocr::Engine::for_this_thread();
  if (!e) return fail("Tesseract 不可用：" + e.error().detail);
  return OcrEngine{*e};
}

Result<OcrText> run_ocr(const OcrEngine& engine, const DecodedImage& img, std::chrono::milliseconds limit) {
  if (!engine.engine) return fail("Tesseract 识别失败");
  const auto& c = img.content;
  auto page = engine.engine->read(img.pixels.data(), static_cast<int>(img.width), static_cast<int>(img.height), limit,
                                  platform::ocr::Engine::Area{int(c.x), int(c.y), int(c.width), int(c.height)});
  if (!page) {
    if (page.error().kind == platform::ocr::Failure::TimedOut) return fail("Tesseract 超过 5 秒未完成");
    return fail("Tesseract 识别失败");
  }
  OcrText out;
  out.text = text::lossy_utf8(page->text);
  for (auto& line : page->lines) {
    OcrTextLine l;
    l.text = text::lossy_utf8(line.text);
    for (const auto& w : line.words) l.words.push_back({w.x, w.y, w.width, w.height, text::lossy_utf8(w.text)});
    if (line.box.width > 0 && line.box.height > 0)
      l.box = WordBox{line.box.x, line.box.y, line.box.width, line.box.height, {}};
    out.lines.push_back(std::move(l));
  }
  return out;
}

namespace {

struct LabelBox {
  double x, y, w, h;
};

// Where `label` stands in `line`, or none. The engine's word level says where: the whole line when
// its text is the label, else a run of its words whose characters together are the label (the
// engine puts a label and the value beside it, or two labels side by side, on one line).
// Horizontally the box is the words' own; vertically it is their extent within the line's box,
// which is tight around the ink: the engine's boxes of single CJK words run up to twice the height
// of the text, and a value box measured on them would start below the value.
std::optional<LabelBox> label_in_line(const OcrTextLine& line, std::string_view label,
                                      std::string (*flatten)(std::string_view)) {
  if (line.words.empty()) return std::nullopt;
  auto box_of = [&](std::size_t first, std::size_t last) -> LabelBox {
    double left = std::numeric_limits<double>::infinity(), top = left, right = 0, bottom = 0;
    for (std::size_t i = first; i <= last; ++i) {
      const auto& w = line.words[i];
      if (!std::isnan(w.x)) left = std::min(left, w.x);
      if (!std::isnan(w.y)) top = std::min(top, w.y);
      if (!std::isnan(w.x + w.width)) right = std::max(right, w.x + w.width);
      if (!std::isnan(w.y + w.height)) bottom = std::max(bottom, w.y + w.height);
    }
    if (line.box) {
      const double line_top = line.box->y, line_bottom = line.box->y + line.box->height;
      if (std::max(top, line_top) < std::min(bottom, line_bottom)) {
        top = std::max(top, line_top);
        bottom = std::min(bottom, line_bottom);
      } else {
        top = line_top;
        bottom = line_bottom;
      }
    }
    return {left, top, right - left, bottom - top};
  };
  if (flatten(line.text) == label) return box_of(0, line.words.size() - 1);
  for (std::size_t first = 0; first < line.words.size(); ++first) {
    std::string run;
    for (std::size_t last = first; last < line.words.size() && run.size() < label.size(); ++last) {
      run += flatten(line.words[last].text);
      // A colon after the words makes them another label ("小队排名：").
      const bool colon_after = last + 1 < line.words.size() && (line.words[last + 1].text.starts_with("：") ||
                                                                line.words[last + 1].text.starts_with(":"));
      if (run == label && !colon_after) return box_of(first, last);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<PixelRect> find_label_value_box(std::span<const OcrTextLine> lines,
                                              std::span<const std::string_view> labels, std::uint32_t W,
                                              std::uint32_t H) {
  std::optional<LabelBox> picked;
  double best = 0;
  for (const auto& line : lines) {
    std::optional<LabelBox> found;
    for (auto label : labels)
      if ((found = label_in_line(line, label, without_white_space))) break;
    if (!found) continue;
    const LabelBox b = *found;
    double distance = std::abs(b.x + b.w / 2 - double(W) / 2);
    if (!(distance < 0.11 * double(W))) continue;
    if (!picked || distance < best) {
      picked = b;
      best = distance;
    }
  }
  if (!picked) return std::nullopt;
  const auto [x, y, w, h] = *picked;
  double fx0 = std::max(x - 0.35 * h, 0.0), fy0 = std::max((y + h) + 0.12 * h, 0.0);
  std::uint32_t x0 = round_u32(fx0), y0 = round_u32(fy0);
  // A label at the right or bottom edge leaves no room for its value: as if it were not there.
  if (!std::isfinite(fx0) || !std::isfinite(fy0) || x0 >= W || y0 >= H) return std::nullopt;
  std::uint32_t x1 = std::clamp(round_u32((x + w) + 1.2 * h), x0 + 1, W);
  std::uint32_t y1 = std::clamp(round_u32(y + 3.55 * h), y0 + 1, H);
  return PixelRect{x0, y0, x1, y1};
}

nlohmann::json rect_json(const PixelRect& r) { return nlohmann::json::array({r.x0, r.y0, r.x1, r.y1}); }

nlohmann::json candidates_json(const std::vector<tpl::GlyphScore>& scores) {
  auto num = [](float v) -> nlohmann::json {
    if (!std::isfinite(v)) return nullptr;
    return static_cast<double>(v);
  };
  auto out = nlohmann::json::array();
  for (const auto& s : scores) out.push_back(nlohmann::json::array({s.text, num(s.score), num(s.margin)}));
  return out;
}

const Layout& default_layout() {
  static const Layout l{{0.7856, 0.1582, 0.0326, 0.044, 0},    {0.3928, 0.4012, 0.0521, 0.0201, 0.5},
                        {0.3976, 0.466, 0.0252, 0.0201, 0.5},  {0.3976, 0.5309, 0.0291, 0.0201, 0.5},
                        {0.3906, 0.5957, 0.0261, 0.0209, 0.5}, {0.3906, 0.6605, 0.0261, 0.0209, 0.5}};
  return l;
}

const Layout& trio_layout() {
  static const Layout l{{0.7465278, 0.125, 0.0737847, 0.0486111, 0}, {0.3941, 0.3789, 0.0521, 0.0243, 0.5},
                        {0.3941, 0.4424, 0.0369, 0.0271, 0.5},       {0.395, 0.5039, 0.0356, 0.0285, 0.5},
                        {0.3906, 0.5733, 0.0261, 0.0247, 0.5},       {0.3906, 0.635, 0.0261, 0.0309, 0.5}};
  return l;
}

PixelRect layout_box(const DecodedImage& img, const RefRegion& region) {
  PixelRect ref = region.to_pixels(1920, 1080);
  const auto& c = img.content;
  auto sx = [&](std::uint32_t v) { return c.x + round_u32(double(v) * c.width / 1920.0); };
  auto sy = [&](std::uint32_t v) { return c.y + round_u32(double(v) * c.height / 1080.0); };
  return {sx(ref.x0), sy(ref.y0), sx(ref.x1), sy(ref.y1)};
}

std::optional<PixelRect> placement_label_box(std::span<const OcrTextLine> lines, std::uint32_t W, std::uint32_t H,
                                             double stretch) {
  for (const auto& line : lines) {
    auto label = label_in_line(line, "小队排名", without_spaces);
    if (!label) continue;
    const double h = label->h, x = label->x, y = label->y, across = h * std::clamp(stretch, 0.5, 2.0);
    std::uint32_t x0 = round_u32(x + 9 * across), y0 = round_u32(std::max(y - 1.25 * h, 0.0));
    std::uint32_t x1 = std::min(round_u32(x + 11.5 * across), W), y1 = std::min(round_u32(y + 3.25 * h), H);
    // Too near the right or bottom edge the box holds no pixels; it then reads no digits.
    if (x0 >= x1 || y0 >= y1) return PixelRect{x1, y1, x1, y1};
    return PixelRect{x0, y0, x1, y1};
  }
  return std::nullopt;
}

namespace {

// The box's yellow ink at a dim threshold, of the mask's size: the dark ground and the white label
// hold no yellow at that level; only the figures and their edges reach it. None where the mask
// does not fit the picture at the box.
std::optional<BinaryMask> dim_yellow(const DecodedImage& img, const PixelRect& box, const BinaryMask& mask) {
  if (box.x0 + mask.width > img.width || box.y0 + mask.height > img.height) return std::nullopt;
  BinaryMask dim{std::vector<std::uint8_t>(mask.pixels.size(), 0), mask.width, mask.height};
  for (std::uint32_t y = 0; y < mask.height; ++y) {
    const std::uint8_t* p = img.pixels.data() + (std::size_t(box.y0 + y) * img.width + box.x0) * 3;
    for (std::uint32_t x = 0; x < mask.width; ++x, p += 3) {
      const int R = p[0], G = p[1], B = p[2];
      dim.pixels[std::size_t(y) * mask.width + x] = R >= 80 && G >= 70 && R - B >= 30 && G - B >= 22;
    }
  }
  return dim;
}

// Whether a glyph has the shape of "#": two strokes side by side, crossed by two bars that span
// it, one in each half of its height, the strokes standing apart above, between and below the
// bars. (A 9's loop has its two sides above its bar, and one stroke below it.)
bool hash_shaped(const tpl::Glyph& g) {
  auto box = tpl::ink_box(g);
  if (!box) return false;
  const std::uint32_t h = box->bottom - box->top, w = box->right - box->left;
  if (h < 8 || w < 6) return false;
  auto at = [&](std::uint32_t x, std::uint32_t y) { return g.pixels[std::size_t(y) * g.width + x] != 0; };
  // Rows, top to bottom, as 'b' (a bar: one run over most of the width), '2' (two runs) or '.'.
  std::string rows;
  for (std::uint32_t y = box->top; y < box->bottom; ++y) {
    std::uint32_t runs = 0, inked = 0;
    for (std::uint32_t x = box->left; x < box->right; ++x) {
      inked += at(x, y);
      runs += at(x, y) && (x == box->left || !at(x - 1, y));
    }
    rows += runs == 1 && 100 * inked >= 75 * w ? 'b' : runs == 2 ? '2' : '.';
  }
  // The bars: the first and the last run of bar rows, apart, one in each half.
  const std::size_t first = rows.find('b'), last = rows.rfind('b');
  if (first == std::string::npos || 2 * first >= h || 2 * last < h) return false;
  const std::size_t first_end = rows.find_first_not_of('b', first), last_start = rows.find_last_not_of('b', last);
  if (first_end == std::string::npos || last_start == std::string::npos || first_end > last_start) return false;
  auto strokes = [&](std::size_t from, std::size_t to) {  // two-run rows in [from, to)
    return from < to
               ? std::size_t(std::count(rows.begin() + std::ptrdiff_t(from), rows.begin() + std::ptrdiff_t(to), '2'))
               : 0;
  };
  const std::size_t above = strokes(0, first), between = strokes(first_end, last_start + 1),
                    below = strokes(last + 1, rows.size());
  if (above == 0 || below == 0 || 2 * between < last_start + 1 - first_end) return false;
  // Columns: where the strokes do not stand, the bars cut each column in two.
  std::uint32_t two_cuts = 0;
  for (std::uint32_t x = box->left; x < box->right; ++x) {
    std::uint32_t runs = 0;
    for (std::uint32_t y = box->top; y < box->bottom; ++y) runs += at(x, y) && (y == box->top || !at(x, y - 1));
    two_cuts += runs == 2;
  }
  return 100 * two_cuts >= 25 * w;
}

// Whether a glyph has a 1's shape: one upright stroke, a flag or a foot on it at most, so that
// one column is inked nearly all its height and its rows hold one run of ink each, but for an
// eighth of them (the hanging tip of a large flag, or its root a JPEG paled); and it is narrower
// than three quarters of its height (an old-style 1's foot, as wide as a figure, on a stem of the
// small figures' height). A "#" parts most of its rows in two, however close its strokes stand.
bool one_stroke_shaped(const tpl::Glyph& g) {
  auto box = tpl::ink_box(g);
  if (!box) return false;
  const std::uint32_t h = box->bottom - box->top, w = box->right - box->left;
  if (h < 8 || 4 * w >= 3 * h) return false;
  auto at = [&](std::uint32_t x, std::uint32_t y) { return g.pixels[std::size_t(y) * g.width + x] != 0; };
  std::uint32_t parted = 0;
  for (std::uint32_t y = box->top; y < box->bottom; ++y) {
    std::uint32_t runs = 0;
    for (std::uint32_t x = box->left; x < box->right; ++x) runs += at(x, y) && (x == box->left || !at(x - 1, y));
    parted += runs != 1;
  }
  if (8 * parted > h) return false;
  // Below a flag and above a foot, the stroke alone: a "#" whose strokes a JPEG ran together
  // stands as wide there as it is.
  for (std::uint32_t y = box->top + h / 2; y < box->top + 3 * h / 4; ++y) {
    std::uint32_t inked = 0;
    for (std::uint32_t x = box->left; x < box->right; ++x) inked += at(x, y);
    if (5 * inked > 2 * h) return false;
  }
  std::uint32_t stem = 0;
  for (std::uint32_t x = box->left; x < box->right; ++x) {
    std::uint32_t inked = 0;
    for (std::uint32_t y = box->top; y < box->bottom; ++y) inked += at(x, y);
    stem = std::max(stem, inked);
  }
  return 10 * stem >= 9 * h;
}

// The columns of the mask a glyph's ink spans, [first, second).
std::optional<std::pair<std::uint32_t, std::uint32_t>> ink_columns(const tpl::Glyph& g) {
  auto b = tpl::ink_box(g);
  if (!b) return std::nullopt;
  return std::pair{g.left + b->left, g.left + b->right};
}

// Whether the dim yellow ink holds glyph `i` of the mask's split alone: one glyph of the dim ink
// over its columns, not half as wide again, reaching no other glyph of the mask a third of the
// digits' height or more. A JPEG dims the bars of a "#" between its strokes, and the mask may
// keep one stroke with stubs of the bars, a 1's shape; the dim ink joins the strokes again. Of a
// glyph at the box's left edge the dim ink shows nothing beyond: the box may cut a "#" there.
bool dim_holds_alone(const BinaryMask& dim, const std::vector<tpl::Glyph>& glyphs, std::size_t i) {
  const std::uint32_t M = tpl::tallest(glyphs);
  auto own = ink_columns(glyphs[i]);
  if (!own || own->first == 0) return false;
  auto apart = [](auto a, auto b) { return a.second <= b.first || b.second <= a.first; };
  std::optional<std::pair<std::uint32_t, std::uint32_t>> over;
  for (const auto& d : tpl::split_glyphs(dim, 2)) {
    auto dc = ink_columns(d);
    if (!dc || apart(*dc, *own)) continue;
    if (over) return false;
    over = dc;
  }
  if (!over) return false;
  for (std::size_t j = 0; j < glyphs.size(); ++j) {
    auto gc = ink_columns(glyphs[j]);
    if (j != i && gc && digit_high(glyphs[j], M) && !apart(*gc, *over)) return false;
  }
  const std::uint32_t w = own->second - own->first, dw = over->second - over->first;
  return 2 * dw <= 3 * w + 4;
}

// The glyphs of a placement that stand for its digits, or none when one of the digits' own size
// is no digit. Before the first digit the templates' noise is skipped, and so is a "#" as tall as
// the digits but wider than any of them; any other glyph of the digits' height voids the
// placement: the digits around it would name another one (the "1" of a 17 left out reads as 7).
// So would an old-style face's 1, shorter than the figures after it, taken for noise: a first
// glyph of a 1's shape that the dim ink (where given) holds alone is a 1.
struct PlacementGlyphs {
  std::vector<std::size_t> digits;  // indices into the split
  std::string view;                 // the templates' digit for each, or 0 where none fits
};
std::optional<PlacementGlyphs> placement_glyphs(const tpl::DigitTemplates& t, const std::vector<tpl::Glyph>& glyphs,
                                                const BinaryMask* dim = nullptr) {
  const std::uint32_t M = tpl::tallest(glyphs);
  std::vector<char> keys(glyphs.size(), '\0');
  // A digit with a bowl for a glyph of 16 pixels and more that has no hole (a narrow face's 3,
  // whose ends reach far round, taken for an 8) is no reading of theirs: the engine decides it.
  for (std::size_t i = 0; i < glyphs.size(); ++i)
    if (auto c = sure_class(t, glyphs[i]); c && !bowl_without_hole(c->first[0], glyphs[i])) keys[i] = c->first[0];
  auto width_of = [](const tpl::Glyph& g) {
    auto box = tpl::ink_box(g);
    return box ? box->right - box->left : 0u;
  };
  // The widest of the glyphs after `i` that may be digits (decided by the templates or not).
  auto widest_after = [&](std::size_t i) {
    std::uint32_t w = 0;
    for (std::size_t j = i + 1; j < glyphs.size(); ++j)
      if (tpl::passes_screen(glyphs[j], M) || digit_tall(glyphs[j], M)) w = std::max(w, width_of(glyphs[j]));
    return w;
  };
  auto tall_after = [&](std::size_t i) {
    return std::any_of(glyphs.begin() + std::ptrdiff_t(i) + 1, glyphs.end(),
                       [&](const tpl::Glyph& g) { return digit_tall(g, M); });
  };
  PlacementGlyphs out;
  for (std::size_t i = 0; i < glyphs.size(); ++i) {
    const tpl::Glyph& g = glyphs[i];
    const bool screened = tpl::passes_screen(g, M), tall = digit_tall(g, M);
    // A glyph as tall as the digits is one of them even where the screen takes it for a stroke
    // (the plain bar of a narrow face's 1).
    if (!screened && !tall) continue;
    if (!keys[i] && out.digits.empty()) {
      if (!tall && screened && dim && tall_after(i) && one_stroke_shaped(g) && dim_holds_alone(*dim, glyphs, i)) {
        out.digits.push_back(i);
        out.view += '1';
        continue;
      }
      if (!tall) continue;
      const std::uint32_t digit_width = widest_after(i);
      if (digit_width > 0 && width_of(g) > digit_width && hash_shaped(g)) continue;
    }
    out.digits.push_back(i);
    out.view += keys[i];
  }
  return out;
}

// Whether the placement's box holds more figures in its dim yellow ink than in the mask: a light
// face's thin strokes at 720p stand under the mask's threshold all along, and the mask then keeps
// only a speck of a 1 or of a 2's curve, which neither reader can tell from noise (13 read as 3, 12
// as 1).
bool dim_yellow_holds_more(const BinaryMask& dim, const BinaryMask& mask) {
  // A figure is lost where the dim ink stands as tall as the digits and the mask holds no glyph
  // there that either reader takes for one; a "#" or a 7 the mask holds shorter is still there.
  const auto held = tpl::split_glyphs(mask, 2);
  const std::uint32_t M = tpl::tallest(held);
  if (M == 0) return false;
  auto columns = [](const tpl::Glyph& g) -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
    auto b = tpl::ink_box(g);
    if (!b) return std::nullopt;
    return std::pair{g.left + b->left, g.left + b->right};
  };
  const auto shown = tpl::split_glyphs(dim, 2);
  const std::uint32_t D = tpl::tallest(shown);
  for (const auto& d : shown) {
    auto b = tpl::ink_box(d);
    auto dc = columns(d);
    if (!b || !dc || 100 * std::uint64_t(b->bottom - b->top) < 80 * std::uint64_t(D)) continue;
    const bool covered = std::any_of(held.begin(), held.end(), [&](const tpl::Glyph& g) {
      auto gc = columns(g);
      return gc && gc->first < dc->second && dc->first < gc->second && (tpl::passes_screen(g, M) || digit_tall(g, M));
    });
    if (!covered) return true;
  }
  return false;
}

}  // namespace

std::optional<std::uint32_t> read_placement(const tpl::DigitTemplates& t, const BinaryMask& mask,
                                            const BinaryMask* dim) {
  auto placement = placement_glyphs(t, tpl::split_glyphs(mask, 2), dim);
  if (!placement || placement->view.find('\0') != std::string::npos) return std::nullopt;
  const std::string& digits = placement->view;
  if (digits.empty() || digits.size() > 2) return std::nullopt;
  auto v = decimal_u32(digits);
  if (!v || *v < 1 || *v > 20) return std::nullopt;
  return v;
}

std::optional<PixelRect> placement_reading_box(const tpl::DigitTemplates& t, const DecodedImage& img,
                                               const PixelRect& box) {
  if (!runs_past_edge(img, box, BinarizeRule::Yellow)) return box;
  // The box stands where the label's height says, and that height is the engine's measure, off
  // by a tenth now and then: the digits, or a "#" before them, may stand partly outside it. The
  // box is widened by two digits' height on each side (the ground between the label and its
  // figure is empty), and taken when nothing runs past the wider box's edges and it holds digits.
  const std::uint32_t M = tpl::tallest(tpl::split_glyphs(image::binarize(img, box, BinarizeRule::Yellow), 2));
  if (M == 0) return std::nullopt;
  const PixelRect wide{box.x0 - std::min(box.x0, 2 * M), box.y0, std::min(img.width, box.x1 + 2 * M), box.y1};
  if (runs_past_edge(img, wide, BinarizeRule::Yellow)) return std::nullopt;
  auto placement = placement_glyphs(t, tpl::split_glyphs(image::binarize(img, wide, BinarizeRule::Yellow), 2));
  if (!placement || placement->digits.empty()) return std::nullopt;
  return wide;
}

std::optional<Triple> read_triple(const tpl::DigitTemplates& t, const BinaryMask& mask) {
  std::string digits;
  std::vector<std::uint32_t> numbers;
  int separators = 0;
  for (const auto& g : tpl::split_glyphs(mask, 2)) {
    auto grid = tpl::normalize_glyph(g);
    if (grid && is_separator(t, *grid)) {
      if (digits.empty()) return std::nullopt;
      auto v = decimal_u32(digits);
      if (!v) return std::nullopt;
      numbers.push_back(*v);
      digits.clear();
      ++separators;
      continue;
    }
    auto c = sure_class(t, g);
    if (!c) return std::nullopt;
    digits += c->first;
  }
  if (!digits.empty()) {
    auto v = decimal_u32(digits);
    if (!v) return std::nullopt;
    numbers.push_back(*v);
  }
  if (numbers.size() != 3 || separators != 2) return std::nullopt;
  return Triple{numbers[0], numbers[1], numbers[2]};
}

bool runs_past_edge(const DecodedImage& img, const PixelRect& box, BinarizeRule rule) {
  const std::uint32_t M = tpl::tallest(tpl::split_glyphs(image::binarize(img, box, rule), 2));
  if (M == 0) return false;
  // A strip outside the box: a glyph cut by the edge shows there as a column or more of ink, the
  // next digit of the value within its spacing, which is well under a glyph's height. Specks of
  // noise neither reach the value's height nor hold that much ink.
  auto holds_ink = [&](PixelRect strip) {
    BinaryMask m = image::binarize(img, strip, rule);
    std::uint32_t first = m.height, last = 0, ink = 0;
    for (std::uint32_t y = 0; y < m.height; ++y)
      for (std::uint32_t x = 0; x < m.width; ++x)
        if (m.pixels[std::size_t(y) * m.width + x]) {
          first = std::min(first, y);
          last = std::max(last, y);
          ++ink;
        }
    if (ink == 0) return false;
    const std::uint32_t span = last - first + 1;
    return 100 * span >= 55 * M && 100 * ink >= 55 * M;
  };
  if (box.x1 < img.width && holds_ink({box.x1, box.y0, box.x1 + M, box.y1})) return true;
  return box.x0 > 0 && holds_ink({box.x0 - std::min(box.x0, M), box.y0, box.x0, box.y1});
}

std::optional<PixelRect> whole_value_box(const DecodedImage& img, const PixelRect& box, BinarizeRule rule) {
  // The box under a label is as wide as the label and a little more, and a long value in a wide
  // face (four-digit damage, a triple of two-digit numbers) is wider. The ground beside a value is
  // empty, and its digits stand less than their height apart: the box grows by one digit's height
  // a side while ink of the value's height stands just outside it, so that it takes in the value
  // and stops at the first gap wider than a digit.
  PixelRect b = box;
  for (int step = 0; step < 8; ++step) {
    if (!runs_past_edge(img, b, rule)) return b;
    const std::uint32_t M = tpl::tallest(tpl::split_glyphs(image::binarize(img, b, rule), 2));
    if (M == 0) return std::nullopt;
    b.x0 -= std::min(b.x0, M);
    b.x1 = std::min(img.width, b.x1 + M);
  }
  return std::nullopt;
}

namespace {

// How sure the OCR engine must be of every character it reads for a value the templates left
// undecided.
constexpr float kSureOfCharacter = 85.0f;
// How many sizes of a figure must read the same, none reading otherwise.
constexpr int kSureReadings = 2;
// Where one size alone reads a smeared 5 as a 9 (shown at 48 pixels its gap closes), how many
// sizes must read the figure the same for it to stand, and how many may read it so.
constexpr int kOutvoting = 3;
constexpr int kOutvotedAtMost = 1;

// The glyphs of a value as the templates see them, left to right: the character each stands for,
// or 0 where no template decides it.
using GlyphView = std::string;

char template_key(const tpl::DigitTemplates& t, const tpl::Glyph& g) {
  auto c = sure_class(t, g);
  return c ? c->first[0] : '\0';
}

// The templates' digit for a glyph of a value the engine reads a second time, unless the glyph's
// shape rules it out: then the engine alone decides that glyph.
char shaped_key(const tpl::DigitTemplates& t, const tpl::Glyph& g) {
  const char c = template_key(t, g);
  return c && shape_denies(c, g) ? '\0' : c;
}

// The rows each hole of a glyph spans (ground enclosed by its ink, of two pixels or more).
// `bridged`: ground one or two pixels wide between inked pixels of a row counts as ink. The
// mask's one threshold cuts a thin face's bowl where its stroke runs flat (the top of a 0 in an
// orange that a JPEG's halved colour planes paled), and the bowl then leaks out through that gap.
// The open side of a 5, 3 or 2 stands open down a column, between strokes a row apart: no row's
// gap closes it.
std::vector<std::pair<std::uint32_t, std::uint32_t>> hole_rows(const tpl::Glyph& g, bool bridged) {
  const std::uint32_t w = g.width, h = g.height;
  std::vector<std::uint8_t> seen(std::size_t(w) * h, 0);
  if (bridged)
    for (std::uint32_t y = 0; y < h; ++y) {
      const std::uint8_t* row = g.pixels.data() + std::size_t(y) * w;
      for (std::uint32_t x = 1; x + 1 < w; ++x) {
        if (row[x] || !row[x - 1]) continue;
        const std::uint32_t gap = row[x + 1] ? 1 : (x + 2 < w && row[x + 2]) ? 2 : 0;
        for (std::uint32_t i = 0; i < gap; ++i) seen[std::size_t(y) * w + x + i] = 1;
      }
    }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  auto fill = [&](std::uint32_t x, std::uint32_t y, bool& edge, std::uint32_t& top, std::uint32_t& bottom) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stack{{x, y}};
    seen[std::size_t(y) * w + x] = 1;
    std::size_t n = 0;
    while (!stack.empty()) {
      auto [cx, cy] = stack.back();
      stack.pop_back();
      ++n;
      top = std::min(top, cy);
      bottom = std::max(bottom, cy);
      edge = edge || cx == 0 || cy == 0 || cx + 1 == w || cy + 1 == h;
      const std::pair<int, int> steps[] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
      for (auto [dx, dy] : steps) {
        const long nx = long(cx) + dx, ny = long(cy) + dy;
        if (nx < 0 || ny < 0 || nx >= long(w) || ny >= long(h)) continue;
        const std::size_t at = std::size_t(ny) * w + std::size_t(nx);
        if (seen[at] || g.pixels[at]) continue;
        seen[at] = 1;
        stack.emplace_back(std::uint32_t(nx), std::uint32_t(ny));
      }
    }
    return n;
  };
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::size_t at = std::size_t(y) * w + x;
      if (seen[at] || g.pixels[at]) continue;
      bool edge = false;
      std::uint32_t top = y, bottom = y;
      if (fill(x, y, edge, top, bottom) >= 2 && !edge) out.emplace_back(top, bottom + 1);
    }
  return out;
}

bool row_inked(const tpl::Glyph& g, std::uint32_t y, std::uint32_t from, std::uint32_t to) {
  for (std::uint32_t x = from; x < to; ++x)
    if (g.pixels[std::size_t(y) * g.width + x]) return true;
  return false;
}

// The box of a glyph's digit: its longest run of inked rows, and the columns those rows ink. A
// speck above the digit, split off by blank rows, would move its middle.
tpl::InkBox digit_box(const tpl::Glyph& g) {
  std::uint32_t top = 0, bottom = 0;
  for (std::uint32_t y = 0, start = 0; y <= g.height; ++y) {
    if (y < g.height && row_inked(g, y, 0, g.width)) continue;
    if (y - start > bottom - top) top = start, bottom = y;
    start = y + 1;
  }
  std::uint32_t left = g.width, end = 0;
  for (std::uint32_t y = top; y < bottom; ++y)
    for (std::uint32_t x = 0; x < g.width; ++x)
      if (g.pixels[std::size_t(y) * g.width + x]) left = std::min(left, x), end = std::max(end, x + 1);
  return {top, bottom, left, std::max(left, end)};
}

// Whether a side of a glyph's upper half stands open: on two rows or more between its top and
// its middle, the side's part of its width clear of the far stroke (three fifths of it) holds no
// ink. A 5's upper half is open on the right of its stem, a 3's on the left of its bowl; a 0, 8 or
// 9 has its bowl's strokes on both sides there, and a 3's upper bowl, narrower than its lower one
// in some faces, still reaches past two fifths of the width. Unlike a hole, an open side survives
// a JPEG's smear at 720p: the smear fills a gap two pixels wide, not most of a digit's width. The
// digit is the glyph's box as digit_box gives it.
bool upper_side_open(const tpl::Glyph& g, bool right) {
  const tpl::InkBox d = digit_box(g);
  const std::uint32_t top = d.top, left = d.left, end = d.right, h = d.bottom - d.top, w = d.right - d.left;
  if (w < 5 || h < 8) return false;
  const std::uint32_t from = right ? left + (2 * w + 4) / 5 : left, to = right ? end : left + (3 * w) / 5;
  std::uint32_t open = 0;
  for (std::uint32_t y = top + round_u32(0.15 * h); y < top + round_u32(0.45 * h); ++y)
    open += !row_inked(g, y, from, to);
  return open >= 2;
}

// Whether a glyph has a 0's bowl: one hole, through two thirds of its height or more. A 9's
// hole stands in its upper half, a 6's in its lower one.
bool zero_bowl(const tpl::Glyph& g) {
  auto box = tpl::ink_box(g);
  if (!box || box->bottom - box->top < 8) return false;
  const auto holes = hole_rows(g);
  return holes.size() == 1 && 100 * (holes[0].second - holes[0].first) >= 65 * (box->bottom - box->top);
}

}  // namespace

// Whether a glyph's shape rules out the digit the engine read for it, where the engine is sure
// and wrong in a face (a 0 read as a 6): a 0 has one hole through most of its height, a 6 one low
// in it, a 9 one high in it, an 8 two. Below 16 pixels only a plain contradiction counts: JPEG's
// smear shrinks and fills holes, and a hole asked for proves nothing there. A 0's hole the smear
// has shrunk still stands at its middle, where neither a 6's nor a 9's does. There an open side
// of the upper half (a 5's on the right, a 3's on the left) rules out the digits closed there.
bool shape_denies(char c, const tpl::Glyph& g) {
  auto box = tpl::ink_box(g);
  if (!box) return false;
  const double h = box->bottom - box->top;
  // Below 16 pixels, where the holes prove little: the engine's sure 9 or 3 for a 720p JPEG's
  // smeared 5, and its 5 for a 3, come at some sizes and not at the others.
  if (h < 16 && (c == '0' || c == '3' || c == '8' || c == '9') && upper_side_open(g, true)) return true;
  if (h < 16 && (c == '0' || c == '5' || c == '8' || c == '9') && upper_side_open(g, false)) return true;
  auto holes = hole_rows(g);
  // At a height of 16 pixels and more even a JPEG's smear keeps the bowl of a 0, 6, 8 or 9 open
  // and leaves the open bowl of a 5 open: the engine's sure 9 for a 5 (or 5 for a 9), 0 for an open
  // 5 come at one size and not at the others.
  if (h >= 16) {
    const bool closed = c == '0' || c == '6' || c == '8' || c == '9';
    const bool open = c == '1' || c == '2' || c == '3' || c == '5' || c == '7';
    // A bowl cut open by the threshold where its stroke runs thin is still a bowl: a gap of a pixel
    // or two in it is closed for the holes asked for, not for those that rule the open digits out.
    if (closed && holes.empty()) {
      holes = hole_rows(g, true);
      if (holes.empty()) return true;
    }
    if (open)
      for (auto [top, bottom] : holes)
        if (double(bottom - top) >= 0.2 * h) return true;
  }
  if (c != '0' && c != '6' && c != '8' && c != '9') return false;
  if (holes.size() != 1) return false;
  const double top = (holes[0].first - double(box->top)) / h, bottom = (holes[0].second - double(box->top)) / h;
  const double span = bottom - top, centre = (top + bottom) / 2;
  switch (c) {
    case '0': return span < 0.35 && std::abs(centre - 0.5) > 0.1;
    case '6': return span > 0.65 || centre < 0.4;
    case '9': return span > 0.65 || centre > 0.6;
    case '8': return span > 0.65;
    default: return false;
  }
}

namespace {

// Whether the glyphs of `mask` that may be characters (those the screen keeps or as tall as the
// digits), one for each character of `text`, all have the shape of their character. Where the
// glyphs and the characters do not pair up, nothing is ruled out here.
bool shapes_agree(const BinaryMask& mask, std::string_view text) {
  return !character_denied(mask, 2, text, [](char c, const tpl::Glyph& g) { return shape_denies(c, g); });
}

// Whether a glyph's lower half has a 3's open bowl: on every row between its middle and its bottom
// bar, the rows from 55 to 85 % of its height, the right third of its width is inked, and on two
// of them the three fifths on the left are not. A 3's lower bowl, or a 5's, has its stroke on the
// right all along and ground on its left, and a 2's diagonal has left the right side by the
// middle. A heavy face smeared by a JPEG fills a 2's lower half to its right edge in the dim ink,
// but there its diagonal also fills the left. The digit is the glyph's box as digit_box gives it.
bool open_lower_bowl(const tpl::Glyph& g) {
  const tpl::InkBox d = digit_box(g);
  const std::uint32_t top = d.top, left = d.left, end = d.right, h = d.bottom - d.top, w = d.right - d.left;
  if (w < 5 || h < 8) return false;
  const std::uint32_t from = end - std::max<std::uint32_t>(1, w / 3), to = left + (3 * w) / 5;
  std::uint32_t open = 0;
  for (std::uint32_t y = top + round_u32(0.55 * h); y < top + round_u32(0.85 * h); ++y) {
    if (!row_inked(g, y, from, end)) return false;
    open += !row_inked(g, y, left, to);
  }
  return open >= 2;
}

// Whether the glyphs of the dim ink, one for each character of `text`, have no 0's bowl where
// `text` has a 9 or a 6, and no 3's open lower bowl (see open_lower_bowl) where it has a 2. The
// mask's threshold cuts a light face's 0 where its side runs thin (at 720p in a JPEG, a row or two
// of one side stand under it), and shown the shades beside the mask's ink alone, the engine reads
// the 0 with that side cut as a 9 or a 6 at every size (6:30 as 6:39, 680 as 686). The dim ink
// holds the side, and the bowl, whole. So it holds the right side of a squared face's 3 below its
// middle, which the mask leaves out at 720p: shown the rest, the engine reads a sure 2 at every
// size (13 as 12, 6:30 as 6:20). Where the dim ink's glyphs do not pair with the characters (a
// JPEG's smear joins two digits there), nothing is ruled out.
bool dim_bowls_agree(const BinaryMask& dim, std::string_view text) {
  return !character_denied(dim, 2, text, [](char c, const tpl::Glyph& g) {
    return ((c == '9' || c == '6') && zero_bowl(g)) || (c == '2' && open_lower_bowl(g));
  });
}

// The views with the glyphs a split gets wrong: two digits a JPEG's smear or a narrow face's tight
// spacing joins into one glyph, and a digit whose thin joins the mask's threshold cuts into two
// narrow halves. Where a view has one character for each glyph of the split, an undecided glyph
// half again as wide as the other digits and nearly as wide as it is tall may be two characters,
// and two undecided narrow glyphs close together, as wide together as a digit, one. The engine,
// shown the picture's own shades, decides how many characters stand there.
std::vector<GlyphView> with_touching_glyphs(const BinaryMask& mask, const std::vector<GlyphView>& views) {
  const auto glyphs = tpl::split_glyphs(mask, 2);
  const std::uint32_t M = tpl::tallest(glyphs);
  std::vector<GlyphView> out = views;
  if (M == 0) return out;
  std::vector<std::uint32_t> left, right;
  for (const auto& g : glyphs) {
    auto box = tpl::ink_box(g);
    left.push_back(box ? g.left + box->left : g.left);
    right.push_back(box ? g.left + box->right : g.left);
  }
  auto width = [&](std::size_t i) { return right[i] - left[i]; };
  for (const auto& view : views) {
    if (view.size() != glyphs.size()) continue;
    for (std::size_t i = 0; i < glyphs.size(); ++i) {
      if (view[i] != '\0' || 100 * width(i) < 75 * M) continue;
      std::vector<std::uint32_t> others;
      for (std::size_t j = 0; j < glyphs.size(); ++j)
        if (j != i && tpl::passes_screen(glyphs[j], M) && 10 * width(j) >= 4 * M) others.push_back(width(j));
      if (others.empty()) continue;
      std::nth_element(others.begin(), others.begin() + std::ptrdiff_t(others.size() / 2), others.end());
      if (100 * width(i) < 145 * others[others.size() / 2]) continue;
      out.push_back(view.substr(0, i) + std::string(2, '\0') + view.substr(i + 1));
    }
    for (std::size_t i = 0; i + 1 < glyphs.size(); ++i) {
      if (view[i] != '\0' || view[i + 1] != '\0') continue;
      const bool narrow = 10 * width(i) <= 4 * M && 10 * width(i + 1) <= 4 * M;
      const bool close = left[i + 1] - right[i] <= std::max<std::uint32_t>(2, M / 5);
      const std::uint32_t span = right[i + 1] - left[i];
      if (narrow && close && 100 * span >= 45 * M && 100 * span <= 85 * M)
        out.push_back(view.substr(0, i) + '\0' + view.substr(i + 2));
    }
  }
  return out;
}

// The OCR engine's reading of a value's mask, as a second reader: the characters it reads must be
// as many as the glyphs of one of `views`, each one as sure as kSureOfCharacter, and the same as
// the templates' character wherever they decided one. A value the two readers disagree on is left
// unread. `clock`: the colon between minutes and seconds is read and left out, the glyphs being
// the digits alone. `count_may_differ`: a sure reading with more or fewer characters than every
// view is the engine not seeing the figure at that size (a slash read as a 7 and a 1, a speck as
// a digit), and the readings at other sizes stand without it; not where the count is what cuts a
// row of digits into its numbers, since there a character too many moves a digit into the next one.
// The sure readings of one value at the sizes it is shown at: the reading and at how many sizes
// it came, or `split` where two sure readings differ. `outvoted`: one sure reading with a 9 where
// kOutvoting other sizes read the same figure with a 5 is outvoted: the engine's sure 9 for a
// smeared 5 at its largest size comes at that size alone.
struct Votes {
  std::optional<std::string> read;
  int sure = 0;
  bool split = false;
  // Every sure reading that stood for the figure, and at how many sizes: where the dim ink is shown
  // too, that view only tells which other figure it surely reads (see second_opinion).
  std::map<std::string, int> seen;
};

// The figure kOutvoting sizes or more read, where the readings of other figures (`differing`) are
// the engine's known blindness alone: a 9 where those sizes read a 5. Any other difference (a
// condensed face's 5 read as a 6 at most sizes) leaves the value unread.
Votes outvote(const std::map<std::string, int>& tally, std::vector<std::string> differing) {
  if (tally.empty()) return {{}, 0, !differing.empty()};
  auto top =
      std::max_element(tally.begin(), tally.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  for (const auto& [text, n] : tally)
    for (int i = 0; text != top->first && i < n; ++i) differing.push_back(text);
  if (differing.empty()) return {top->first, top->second, false};
  auto smeared_five = [&](const std::string& text) {
    if (text.size() != top->first.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] != top->first[i] && !(top->first[i] == '5' && text[i] == '9')) return false;
    return true;
  };
  if (int(differing.size()) <= kOutvotedAtMost && top->second >= kOutvoting &&
      std::all_of(differing.begin(), differing.end(), smeared_five))
    return {top->first, top->second, false};
  return {{}, 0, true};
}

// The mask with the dim ink its strokes run on into, where that ink lies further out than the
// shades shown beside the mask's ink: a light face's thin stroke, paled further by a JPEG's smear,
// stands partly under the mask's threshold (the side of a 0 at 720p holds it only at its ends), and
// the engine, shown only the shades beside the mask's ink, reads the 0 with its side cut away as a
// 9 or a 4, or 19 for 10, as sure of it as of any digit. Ink of the value reaches the mask's by a
// path of dim ink; other marks in the box do not, and the dark ground stays well under kDimInk.
// The mask itself where no such stroke runs on. `keep_out`: ink the dim ink may not run into (a
// triple's slashes, left out of the digits' mask, whose glow touches the digits beside them).
BinaryMask with_faint_strokes(const DecodedImage& img, const PixelRect& box, const BinaryMask& mask,
                              const BinaryMask* keep_out = nullptr, bool any_length = false) {
  BinaryMask out = mask;
  const std::uint32_t w = mask.width, h = mask.height;
  if (mask.pixels.size() < std::size_t(w) * h || box.x0 + w > img.width || box.y0 + h > img.height) return out;
  if (keep_out && keep_out->pixels.size() != mask.pixels.size()) return out;
  std::uint32_t top = h, bottom = 0, left = w, right = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stack;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      if (mask.pixels[std::size_t(y) * w + x]) {
        top = std::min(top, y), bottom = std::max(bottom, y + 1), left = std::min(left, x),
        right = std::max(right, x + 1);
        stack.emplace_back(x, y);
      }
  // Only within the mask's own extent and a pixel around it: a glow or a neighbour's edge beyond
  // it is no stroke of these digits.
  if (stack.empty()) return out;
  top = top > 0 ? top - 1 : 0, left = left > 0 ? left - 1 : 0;
  bottom = std::min(h, bottom + 1), right = std::min(w, right + 1);
  // The shades beside the mask's ink are shown anyway; only dim ink further out adds a stroke.
  std::vector<std::uint8_t> beside(std::size_t(w) * h, 0);
  for (auto [x, y] : stack)
    for (std::uint32_t ny = y > 0 ? y - 1 : 0; ny < std::min(h, y + 2); ++ny)
      for (std::uint32_t nx = x > 0 ? x - 1 : 0; nx < std::min(w, x + 2); ++nx) beside[std::size_t(ny) * w + nx] = 1;
  auto dim_ink = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = img.pixels.data() + (std::size_t(box.y0 + y) * img.width + box.x0 + x) * 3;
    return 77 * p[0] + 150 * p[1] + 29 * p[2] > kDimInk * 256;
  };
  std::vector<std::uint8_t> grown(std::size_t(w) * h, 0);
  std::uint32_t added = 0;
  while (!stack.empty()) {
    auto [cx, cy] = stack.back();
    stack.pop_back();
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        const long nx = long(cx) + dx, ny = long(cy) + dy;
        if (nx < long(left) || ny < long(top) || nx >= long(right) || ny >= long(bottom)) continue;
        const std::size_t at = std::size_t(ny) * w + std::size_t(nx);
        if (mask.pixels[at] || grown[at] || !dim_ink(std::uint32_t(nx), std::uint32_t(ny))) continue;
        if (keep_out && keep_out->pixels[at]) continue;
        grown[at] = 1;
        if (!beside[at] || any_length) out.pixels[at] = 1, ++added;
        stack.emplace_back(std::uint32_t(nx), std::uint32_t(ny));
      }
  }
  // A pixel or two of dim ink is the smear's speck, not a stroke's length: the mask stands.
  if (!any_length && added < std::max<std::uint32_t>(3, (bottom - top) / 4)) return mask;
  return out;
}

// `shown`: the ink whose shades the engine is shown, where it is not the mask's (see
// with_faint_strokes); the glyphs are still the mask's, and a reading must have their shape in both.
// `white_ink`: the value is white on the dark ground, and its dim ink holds what the mask's
// threshold cuts from a light face's strokes: a reading must have the dim glyphs' bowls too (see
// dim_bowls_agree). A time's readings are counted without its colon there.
Votes opinion_votes(const DecodedImage& img, const PixelRect& box, const BinaryMask& mask,
                    const std::vector<GlyphView>& views, const std::string& allowed, bool clock, bool count_may_differ,
                    bool outvoted = false, const BinaryMask* shown = nullptr, bool white_ink = false) {
  if (mask.width == 0 || mask.height == 0 || mask.pixels.size() < std::size_t(mask.width) * mask.height) return {};
  if (box.x0 + mask.width > img.width || box.y0 + mask.height > img.height) return {};
  const std::uint32_t M = tpl::tallest(tpl::split_glyphs(mask, 2));
  if (M == 0) return {};
  auto engine = platform::ocr::Engine::for_this_thread();
  if (!engine) return {};
  // The engine is shown the picture's own shades, dark on white, not the mask: the mask's one
  // threshold cuts the thin joins of some faces (a 5 whose upper stroke comes loose reads as a 3).
  // Only what lies on or beside the mask's ink is shown, so that other marks in the box do not
  // count as characters.
  // A lone digit the engine finds no sure text in is shown again twice, a space apart, and must
  // then read as the same digit twice.
  const bool lone = views.size() == 1 && views[0].size() == 1 && !clock;
  const BinaryMask& near = shown ? *shown : mask;
  const auto shades = vision::shades_for_reading(img.pixels.data(), img.width, box.x0, box.y0, near.pixels.data(),
                                                 int(mask.width), int(mask.height), lone ? std::max(2, int(M / 2)) : 0);
  if (!shades || !*shades) return {};
  // The figures are read at several sizes (characters of 40, 26, 33, 20 and 48 pixels, on a white
  // margin half a character wide) until two sure readings are the same, and left unread when two
  // sure readings differ: the engine's mistakes in a face (a 5 read as a 3 while it is sure of it)
  // come at one size and not at the other, and at some sizes a small lone digit reads as no text.
  auto attempt_as = [&](double height, bool doubled) -> std::optional<std::string> {
    const double scale = std::clamp(height / M, 0.5, 8.0);
    const int pad = std::max(8, int(M * scale / 2));
    const auto big = vision::scaled_with_margin(doubled ? (*shades)->twice : (*shades)->once, scale, pad);
    if (!big) return std::nullopt;
    auto symbols =
        (*engine)->read_line(big->pixels.data(), big->width, big->height, allowed, std::chrono::milliseconds(1000));
    if (!symbols || symbols->empty()) return std::nullopt;
    std::string text;
    for (const auto& s : *symbols) {
      if (s.text.size() != 1 || allowed.find(s.text[0]) == std::string::npos || s.confidence < kSureOfCharacter)
        return std::nullopt;
      text += s.text;
    }
    if (doubled) {
      if (text.size() != 2 || text[0] != text[1]) return std::nullopt;
      text.resize(1);
    }
    return text;
  };
  auto attempt = [&](double height) {
    auto text = attempt_as(height, false);
    if (!text && lone) text = attempt_as(height, true);
    return text;
  };
  // Every size is read: two sure readings must be the same, and none may differ. A sure mistake
  // of the engine's in a face (a 0 read as a 6) can come at two sizes and not at a third. A
  // reading whose characters a glyph's shape rules out (a 9 with no bowl, a 5 with a closed one)
  // is the engine not seeing the figure at that size, and the readings at other sizes stand
  // without it; any other sure reading must pair with a view.
  const std::vector<GlyphView> all_views = with_touching_glyphs(mask, views);
  enum class Pairing { Pairs, Apart, Differs };
  const BinaryMask dim = white_ink ? image::binarize(img, box, BinarizeRule::Dim) : BinaryMask{};
  auto paired = [&](std::string& text) -> Pairing {
    if (!shapes_agree(mask, text) || (shown && !shapes_agree(*shown, text))) return Pairing::Apart;
    bool length = false, digits_agree = false;
    // The colon's two small dots are not always seen as one character; the digits are what counts.
    if (clock && std::erase(text, ':') > 1) return Pairing::Differs;
    // The value is in doubt, not this size's sight of it: set aside, the reading would leave the
    // other sizes' readings, a dissent among them gone, to stand for a value they misread too.
    if (white_ink && !dim_bowls_agree(dim, text)) return Pairing::Differs;
    for (const auto& view : all_views) {
      if (view.size() != text.size()) continue;
      length = true;
      bool agree = true, digits = true;
      for (std::size_t i = 0; i < view.size(); ++i) {
        agree = agree && (view[i] == '\0' || view[i] == text[i]);
        digits = digits && (view[i] == '\0' || view[i] == '/' || view[i] == text[i]);
      }
      if (agree) return Pairing::Pairs;
      digits_agree = digits_agree || digits;
    }
    // A slash the templates found, read as a digit (a 7, a 1), is the same blindness.
    return count_may_differ && (!length || digits_agree) ? Pairing::Apart : Pairing::Differs;
  };
  std::optional<std::string> read;
  int sure = 0;
  std::map<std::string, int> tally, seen;
  std::vector<std::string> differing;
  for (double height : {40.0, 26.0, 33.0, 20.0, 48.0}) {
    auto text = attempt(height);
    if (!text) continue;
    const Pairing p = paired(*text);
    if (p == Pairing::Apart) continue;
    ++seen[*text];
    // The dim ink's view is read at every size: its readings are counted, not taken.
    if (!outvoted && !shown && (p == Pairing::Differs || (read && *read != *text))) return {{}, 0, true};
    if (p == Pairing::Differs) differing.push_back(*text);
    else ++tally[*text];
    if (outvoted) continue;
    ++sure;
    read = std::move(text);
  }
  if (!outvoted) return {read, sure, false, std::move(seen)};
  Votes v = outvote(tally, std::move(differing));
  v.seen = std::move(seen);
  return v;
}

// Whether the engine, shown the dim ink the mask's strokes run on into (see with_faint_strokes),
// reads another figure than `read` at kSureReadings sizes or more: which of the two is right the
// picture does not say.
bool faint_view_differs(const DecodedImage& img, const PixelRect& box, const BinaryMask& mask,
                        const std::vector<GlyphView>& views, const std::string& allowed, bool clock,
                        bool count_may_differ, bool outvoted, const std::string& read,
                        const BinaryMask* keep_out = nullptr, bool white_ink = false) {
  const BinaryMask faint = with_faint_strokes(img, box, mask, keep_out);
  if (faint.pixels == mask.pixels) return false;
  Votes f = opinion_votes(img, box, mask, views, allowed, clock, count_may_differ, outvoted, &faint, white_ink);
  for (const auto& [text, sizes] : f.seen)
    if (text != read && sizes >= kSureReadings) return true;
  return false;
}

// Whether a reading lacks the shape of the figure its glyphs have with every pixel of dim ink their
// strokes run on into: where the orange mask holds only one side of a thin face's 0, the engine
// surely reads a 9 or a 6, and the dim ink closes the 0's bowl from its top to its bottom, as no 9
// or 6 has it. `open_digits_only`: only digits without a bowl are asked about; in
// a white value at 720p the dim ink runs a 6's hook on into its bowl, and that 6 was read right.
bool faint_shape_denies(const DecodedImage& img, const PixelRect& box, const BinaryMask& mask, std::string_view read,
                        const BinaryMask* keep_out, bool open_digits_only) {
  const BinaryMask faint = with_faint_strokes(img, box, mask, keep_out, true);
  if (faint.pixels == mask.pixels) return false;
  // Only what the dim ink adds tells: a bowl it closes. A 9 or 6 is ruled out by a bowl as tall as
  // a 0's, a digit without a bowl (a 1, 2, 3, 5 or 7) by one over two thirds of the glyph's height
  // (the 0 whose one side the mask lost reads as a 3). An 8 whose waist a JPEG paled below the dim
  // ink's threshold has such a bowl too, and the engine reads it right.
  return character_denied(faint, 2, read, [&](char c, const tpl::Glyph& g) {
    if (c == '6' || c == '9') return !open_digits_only && shape_denies(c, g);
    if (std::string_view("12357").find(c) == std::string_view::npos) return false;
    auto box = tpl::ink_box(g);
    const auto holes = hole_rows(g);
    if (!box) return false;
    if (holes.size() == 1 && 100 * (holes[0].second - holes[0].first) >= 65 * (box->bottom - box->top)) return true;
    // A bowl the dim ink closes in the upper half is a 9's: no 1, 2, 3, 5 or 7 has one there (a
    // 5's smeared lower bowl, closed by the smear, stands in the lower half).
    for (auto [top, bottom] : holes)
      if (5 * (bottom - top) >= box->bottom - box->top && top + bottom < box->top + box->bottom) return true;
    return false;
  });
}

// The engine's reading of a triple's figure shown with every pixel of dim ink its strokes run on
// into, where it reads the same at kSureReadings sizes and otherwise at none.
std::optional<std::string> faint_reading(const DecodedImage& img, const PixelRect& box, const BinaryMask& mask,
                                         const std::vector<GlyphView>& views, const std::string& allowed,
                                         const BinaryMask* keep_out = nullptr) {
  const BinaryMask faint = with_faint_strokes(img, box, mask, keep_out, true);
  if (faint.pixels == mask.pixels) return std::nullopt;
  Votes f = opinion_votes(img, box, mask, views, allowed, false, true, false, &faint);
  if (f.seen.size() != 1 || f.seen.begin()->second < kSureReadings) return std::nullopt;
  return f.seen.begin()->first;
}

// A triple's figure the engine surely read from the mask's shades, checked against its dim ink.
// The orange mask loses the parts of a thin face's strokes whose colour a 720p JPEG's halved colour
// planes paled, and the dim ink still holds them. Where the dim ink gives the figure a shape the
// reading has not, or the engine shown it surely reads another figure, the dim ink's reading
// stands if it is the engine's one sure reading there; otherwise the figure is left unread.
std::optional<std::string> faint_checked(const DecodedImage& img, const PixelRect& box, const BinaryMask& mask,
                                         const std::vector<GlyphView>& views, const std::string& allowed,
                                         const std::string& read, const BinaryMask* keep_out = nullptr) {
  const bool denied = faint_shape_denies(img, box, mask, read, keep_out);
  const bool differs = denied || faint_view_differs(img, box, mask, views, allowed, false, true, false, read, keep_out);
  if (!differs) return read;
  auto faint = faint_reading(img, box, mask, views, allowed, keep_out);
  if (faint && *faint != read) return faint;
  return std::nullopt;
}

std::optional<std::string> second_opinion(const DecodedImage& img, const PixelRect& box, const BinaryMask& mask,
                                          const std::vector<GlyphView>& views, const std::string& allowed, bool clock,
                                          bool count_may_differ = false, bool outvoted = false,
                                          bool faint_strokes = false, bool white_ink = false) {
  Votes v = opinion_votes(img, box, mask, views, allowed, clock, count_may_differ, outvoted, nullptr, white_ink);
  // `faint_strokes`: where a stroke runs on in dim ink past the mask, the engine reads the figure
  // both ways. Shown the whole stroke it reads a cut 0 right, where the mask's shades alone gave a
  // sure 9; shown it, a smeared 5 whose dim ink nearly closes its bowl can read as an 8 too. Which
  // of two such readings is right the picture does not say, and the value stays unread. The
  // other reading must come at kSureReadings sizes, as any sure reading must: the JPEG's smear
  // over the dim ink makes the engine misread a digit at one size or another (a 54 read as 94 at
  // one size and 24 at another, 54 at the other three), and such a stray reading is no other
  // figure the dim ink shows, while the value's 0 read whole comes at most sizes. The
  // other view only ever sets a reading aside: agreeing with one sure size of the mask's view, it
  // once stood for a damage missing a digit (537 for 5375). A time is read from the mask's
  // view alone: shown its dim ink, a rounded narrow face's time reads at fewer sizes, and more of
  // them are left unread than were read wrong.
  if (v.split || v.sure < kSureReadings) return std::nullopt;
  if (!faint_strokes) return v.read;
  if (faint_view_differs(img, box, mask, views, allowed, clock, count_may_differ, outvoted, *v.read, nullptr,
                         white_ink))
    return std::nullopt;
  return v.read;
}

// How much of a glyph's width the ink of its top rows spans (0 … 1): the bar of a 7 spans it
// whole, the top of a slash only its stroke.
double top_bar(const tpl::Glyph& g) {
  auto box = tpl::ink_box(g);
  if (!box) return 0;
  const std::uint32_t rows = std::max<std::uint32_t>(1, (box->bottom - box->top) / 8);
  std::uint32_t left = box->right, right = box->left;
  for (std::uint32_t y = box->top; y < box->top + rows; ++y)
    for (std::uint32_t x = box->left; x < box->right; ++x)
      if (g.pixels[std::size_t(y) * g.width + x]) {
        left = std::min(left, x);
        right = std::max(right, x + 1);
      }
  return right > left ? double(right - left) / double(box->right - box->left) : 0;
}

// Whether a glyph has the shape of a slash: one narrow stroke on every row, standing further right
// the higher the row, from the bottom-left corner to the top-right one. JPEG's smear at 720p
// leaves a slash that no separator template fits, and the engine reads it as a 1, a 4 or a 7. A 7
// has its bar along the top, a 4 its bar across, a 1 stands upright.
bool slash_shaped(const tpl::Glyph& g, std::uint32_t tallest) {
  auto box = tpl::ink_box(g);
  if (!box) return false;
  const std::uint32_t w = box->right - box->left, h = box->bottom - box->top;
  if (h < 6 || 100 * h < 80 * tallest || w < 3 || 10 * w > 9 * h) return false;
  std::vector<double> mid;
  for (std::uint32_t y = box->top; y < box->bottom; ++y) {
    std::uint32_t left = box->right, right = box->left;
    for (std::uint32_t x = box->left; x < box->right; ++x)
      if (g.pixels[std::size_t(y) * g.width + x]) {
        left = std::min(left, x);
        right = std::max(right, x + 1);
      }
    if (right <= left) return false;
    if (10 * (right - left) > 7 * w) return false;
    mid.push_back((left + right) / 2.0);
  }
  // From the top row down, the stroke moves left, never back by more than a pixel, its top
  // quarter standing a third of the glyph's width right of its bottom quarter.
  for (std::size_t i = 1; i < mid.size(); ++i)
    if (mid[i] > mid[i - 1] + 1.0) return false;
  const std::size_t q = std::max<std::size_t>(1, mid.size() / 4);
  double top = 0, bottom = 0;
  for (std::size_t i = 0; i < q; ++i) top += mid[i], bottom += mid[mid.size() - 1 - i];
  const double travel = (top - bottom) / double(q);
  return travel >= 2 && travel >= 0.35 * w;
}

// Whether a glyph has the shape of the colon between minutes and seconds: two dots one above the
// other, each well under the digits' height, with blank rows between them; or one such dot, where
// a thin face's colon loses the other to a JPEG's smear.
bool colon_shaped(const tpl::Glyph& g, std::uint32_t tallest) {
  auto box = tpl::ink_box(g);
  if (!box || digit_tall(g, tallest) || 10 * (box->right - box->left) > 6 * tallest) return false;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;  // runs of inked rows, [first, end)
  for (std::uint32_t y = box->top; y < box->bottom; ++y) {
    bool inked = false;
    for (std::uint32_t x = box->left; x < box->right && !inked; ++x) inked = g.pixels[std::size_t(y) * g.width + x];
    if (!inked) continue;
    if (!runs.empty() && runs.back().second == y) runs.back().second = y + 1;
    else runs.emplace_back(y, y + 1);
  }
  if (runs.empty() || runs.size() > 2) return false;
  // The one dot left stands up to half the digits' height: at 720p a dot two rows high, under
  // digits of nine, is smeared over four.
  const std::uint32_t most = runs.size() == 1 ? 50 : 40;
  for (auto [first, end] : runs)
    if (100 * (end - first) > most * tallest) return false;
  return true;
}

// Whether the picture shows the colon's two dots between glyphs `before` and `after` at the dim
// ink's threshold, where the mask holds nothing between them: a colon's dots are smaller than the
// digits' strokes, and where they fall across pixels they come out fainter, under the mask's
// threshold, while the digits stand sharp. Both dots, as the one mark there: a speck of noise is
// one.
bool dim_colon_between(const DecodedImage& img, const PixelRect& box, int gap, const tpl::Glyph& before,
                       const tpl::Glyph& after, std::uint32_t tallest) {
  const std::uint32_t from = before.left + before.width, to = after.left;
  std::optional<tpl::Glyph> colon;
  for (auto& g : tpl::split_glyphs(image::binarize(img, box, BinarizeRule::Dim), gap)) {
    // Glyphs reaching into the digits' columns are those digits, wider in the fainter ink.
    if (g.left < from || g.left + g.width > to) continue;
    if (colon) return false;
    colon = std::move(g);
  }
  if (!colon || !colon_shaped(*colon, tallest)) return false;
  bool inked = false, gap_after_ink = false;
  for (std::uint32_t y = 0; y < colon->height; ++y) {
    bool row = false;
    for (std::uint32_t x = 0; x < colon->width && !row; ++x) row = colon->pixels[std::size_t(y) * colon->width + x];
    if (row && gap_after_ink) return true;
    gap_after_ink = gap_after_ink || (inked && !row);
    inked = inked || row;
  }
  return false;
}

// The views of a value read with `tpl::read_digits`: the glyphs it keeps (those that pass the
// glyph screen or that a template decides), and in the plain mode also every glyph of the split,
// since a thin digit the screen takes for a stroke is still one to the OCR engine. In the
// separator mode a glyph as tall as the digits is one of them too: the screen drops a narrow
// face's 1 as it drops the colon, and the engine reads it.
std::vector<GlyphView> digit_views(const tpl::DigitTemplates& t, const BinaryMask& mask, int gap, bool separator_mode) {
  auto glyphs = tpl::split_glyphs(mask, gap);
  const std::uint32_t M = tpl::tallest(glyphs);
  GlyphView kept, all;
  bool sliver = false;
  for (const auto& g : glyphs) {
    const bool screened = tpl::passes_screen(g, M) || (separator_mode && digit_tall(g, M));
    const char key = separator_mode && !screened ? '\0' : shaped_key(t, g);
    if (screened || key) kept += key;
    else sliver = sliver || (!separator_mode && digit_high(g, M));
    all += key;
  }
  // In the separator mode a value without a dropped glyph has no separator, and is no value.
  if (separator_mode && all.size() == kept.size()) return {};
  // Outside it, a dropped glyph a third of the digits' height or more is a digit: a value read
  // without it is another number.
  if (sliver) return {all};
  std::vector<GlyphView> views{kept};
  if (!separator_mode && all.size() != kept.size()) views.push_back(all);
  return views;
}

// Whether the glyph's ink runs from its top row to its bottom one, but for one blank row at most (a
// thin join a 720p JPEG pales under the threshold): where the mask holds a digit only in pieces,
// the engine is shown the pieces' shades and reads another digit in them, the same way whether
// the colon beside them is shown or not (7:30 as 7:33, 34:15 as 24:15, 7:33 as 7:32).
bool rows_whole(const tpl::Glyph& g) {
  auto box = tpl::ink_box(g);
  if (!box) return false;
  int blank = 0;
  for (std::uint32_t y = box->top; y < box->bottom; ++y) blank += !row_inked(g, y, box->left, box->right);
  return blank <= 1;
}

// A value's picture and mask, cut to `box` and without the columns [from, from + count).
std::pair<DecodedImage, BinaryMask> without_columns(const DecodedImage& img, const PixelRect& box,
                                                    const BinaryMask& mask, std::uint32_t from, std::uint32_t count) {
  DecodedImage cut;
  cut.width = mask.width - count, cut.height = mask.height;
  cut.content = {0, 0, cut.width, cut.height};
  BinaryMask cut_mask;
  cut_mask.width = cut.width, cut_mask.height = cut.height;
  for (std::uint32_t y = 0; y < mask.height; ++y)
    for (std::uint32_t x = 0; x < mask.width; ++x) {
      if (x >= from && x < from + count) continue;
      const std::uint8_t* p = img.pixels.data() + (std::size_t(box.y0 + y) * img.width + box.x0 + x) * 3;
      cut.pixels.insert(cut.pixels.end(), p, p + 3);
      cut_mask.pixels.push_back(mask.pixels[std::size_t(y) * mask.width + x]);
    }
  return {std::move(cut), std::move(cut_mask)};
}

// A time whose colon the engine reads as a digit (9:31 as 9131, 7:52 as 7452, 3:55 as 3455 at one
// size and 3155 at another), where the split holds that colon as a glyph of its own between the
// minutes and the two seconds digits: the character read in its place is the colon, and every sure
// reading must give the same digits so. They stand only where the engine, shown the digits alone,
// surely reads the same digits. Read with the colon, the characters are one more than the digits,
// their shapes go unchecked against the glyphs, and a 0 read as a 9 at every size would stand
// (9:02 as 9:92, 30:24 as 39:24). The colon's columns are cut out down to the gap between the
// seconds' digits: across a wide blank gap where it stood, the engine is sure of no reading.
std::optional<std::string> without_misread_colon(const tpl::DigitTemplates& t, const DecodedImage& img,
                                                 const PixelRect& box, const BinaryMask& mask, int gap, bool white) {
  const auto glyphs = tpl::split_glyphs(mask, gap);
  const std::uint32_t M = tpl::tallest(glyphs);
  if (glyphs.size() != 4 && glyphs.size() != 5) return std::nullopt;
  const std::size_t c = glyphs.size() - 3;
  if (!colon_shaped(glyphs[c], M)) return std::nullopt;
  GlyphView digits, with_colon;
  for (std::size_t i = 0; i < glyphs.size(); ++i) {
    const char key = i == c ? '\0' : shaped_key(t, glyphs[i]);
    if (i != c && ((!tpl::passes_screen(glyphs[i], M) && !digit_tall(glyphs[i], M)) || !rows_whole(glyphs[i])))
      return std::nullopt;
    if (i != c) digits += key;
    with_colon += key;
  }
  const std::string allowed = "0123456789";
  const Votes v = opinion_votes(img, box, mask, {with_colon}, allowed, false, false, true, nullptr, white);
  std::optional<std::string> whole;
  int sizes = 0;
  for (const auto& [read, n] : v.seen) {
    std::string text = read;
    if (text.size() == glyphs.size()) text.erase(c, 1);
    if (text.size() != digits.size() || (whole && *whole != text)) return std::nullopt;
    whole = text, sizes += n;
  }
  if (!whole || sizes < kSureReadings) return std::nullopt;
  BinaryMask blanked = mask;
  for (std::uint32_t y = 0; y < blanked.height; ++y)
    std::fill_n(blanked.pixels.begin() + std::ptrdiff_t(std::size_t(y) * blanked.width + glyphs[c].left),
                glyphs[c].width, 0);
  const std::uint32_t end_before = glyphs[c - 1].left + glyphs[c - 1].width;
  const std::uint32_t between = glyphs[c + 1].left - end_before;
  const std::uint32_t seconds_gap = glyphs[c + 2].left - (glyphs[c + 1].left + glyphs[c + 1].width);
  const std::uint32_t count = between > seconds_gap ? between - seconds_gap : 0;
  const auto [cut, cut_mask] = without_columns(img, box, blanked, end_before + (seconds_gap + 1) / 2, count);
  auto apart =
      second_opinion(cut, {0, 0, cut.width, cut.height}, cut_mask, {digits}, allowed, false, false, true, false, white);
  if (!apart || *apart != *whole) return std::nullopt;
  return whole;
}

}  // namespace

std::optional<std::string> second_digits(const tpl::DigitTemplates& t, const DecodedImage& img, const PixelRect& box,
                                         BinarizeRule rule, int gap, bool separator_mode) {
  const BinaryMask mask = image::binarize(img, box, rule);
  // White values: their dim ink tells the bowls the mask's threshold cut (see opinion_votes).
  const bool white = rule == BinarizeRule::Brightness || rule == BinarizeRule::Dim;
  if (separator_mode) {
    // Minutes and seconds are read apart, without the colon between them: beside a digit its dots
    // make the engine unsure of that digit.
    const auto glyphs = tpl::split_glyphs(mask, gap);
    const std::uint32_t M = tpl::tallest(glyphs);
    // Each part of the time on its own, left unread when the engine is not sure of it.
    auto read_part = [&](std::size_t first, std::size_t last) -> std::optional<std::string> {
      GlyphView view;
      for (std::size_t i = first; i <= last; ++i) view += shaped_key(t, glyphs[i]);
      if (view.find('\0') == std::string::npos) return view;
      const PixelRect sub{box.x0 + glyphs[first].left, box.y0, box.x0 + glyphs[last].left + glyphs[last].width, box.y1};
      return second_opinion(img, sub, image::binarize(img, sub, rule), {view}, "0123456789", false, true, true, false,
                            white);
    };
    // Where the colon stands plainly, the parts are the glyphs on either side of it, each of them a
    // digit (passing the screen, or as tall as the digits: a narrow face's 1), one or two minutes'
    // and two seconds'.
    std::vector<std::size_t> colons;
    for (std::size_t i = 0; i < glyphs.size(); ++i)
      if (colon_shaped(glyphs[i], M)) colons.push_back(i);
    if (colons.size() == 1 && colons[0] >= 1 && colons[0] <= 2 && glyphs.size() == colons[0] + 3) {
      const std::size_t c = colons[0];
      bool digits = true;
      for (std::size_t i = 0; i < glyphs.size(); ++i)
        digits = digits && (i == c || tpl::passes_screen(glyphs[i], M) || digit_tall(glyphs[i], M));
      auto minutes = digits ? read_part(0, c - 1) : std::nullopt;
      auto seconds = minutes ? read_part(c + 1, c + 2) : std::nullopt;
      if (seconds) return *minutes + *seconds;
    }
    // A colon one pixel wide is no glyph of the split: where three or four digits stand with ink
    // of the colon's height between the last two and those before them, the parts are the same;
    // and so where the mask holds nothing there but the fainter ink shows the colon's two dots.
    if (colons.empty() && (glyphs.size() == 3 || glyphs.size() == 4)) {
      const std::size_t c = glyphs.size() - 2;  // the first glyph of the seconds
      bool digits = true;
      for (const auto& g : glyphs) digits = digits && (tpl::passes_screen(g, M) || digit_tall(g, M));
      std::uint32_t top = mask.height, bottom = 0;
      for (std::uint32_t x = glyphs[c - 1].left + glyphs[c - 1].width; x < glyphs[c].left; ++x)
        for (std::uint32_t y = 0; y < mask.height; ++y)
          if (mask.pixels[std::size_t(y) * mask.width + x]) top = std::min(top, y), bottom = std::max(bottom, y + 1);
      const bool colon_between =
          bottom > top ? 100 * (bottom - top) < 80 * M : dim_colon_between(img, box, gap, glyphs[c - 1], glyphs[c], M);
      auto minutes = digits && colon_between ? read_part(0, c - 1) : std::nullopt;
      auto seconds = minutes ? read_part(c, c + 1) : std::nullopt;
      if (seconds) return *minutes + *seconds;
    }
    std::vector<std::pair<std::size_t, std::size_t>> groups;  // [first, last] glyphs that pass the screen
    for (std::size_t i = 0; i < glyphs.size(); ++i) {
      if (!tpl::passes_screen(glyphs[i], M)) continue;
      if (!groups.empty() && groups.back().second + 1 == i) groups.back().second = i;
      else groups.emplace_back(i, i);
    }
    // Only the colon between them may fail the screen: a thin 1 that fails it elsewhere would be
    // a digit lost.
    if (groups.size() == 2 && groups[1].first == groups[0].second + 2 &&
        glyphs.size() == groups[1].second - groups[0].first + 1 && groups[0].first == 0) {
      std::string text;
      bool apart = true;
      for (const auto& [first, last] : groups) {
        auto read = read_part(first, last);
        if (!read) {
          apart = false;
          break;
        }
        text += *read;
      }
      // A part the engine reads otherwise at some size, or not at all, may still read the same at
      // every size beside its colon: the whole time is read below, under the same rules.
      if (apart) return text;
    }
  }
  auto text = second_opinion(img, box, mask, digit_views(t, mask, gap, separator_mode),
                             separator_mode ? "0123456789:" : "0123456789", separator_mode, !separator_mode, true,
                             rule == BinarizeRule::Brightness && !separator_mode, white);
  if (!text && separator_mode) return without_misread_colon(t, img, box, mask, gap, white);
  return text;
}

std::optional<std::uint32_t> second_placement(const tpl::DigitTemplates& t, const DecodedImage& img,
                                              const PixelRect& box) {
  const BinaryMask mask = image::binarize(img, box, BinarizeRule::Yellow);
  const auto glyphs = tpl::split_glyphs(mask, 2);
  const auto dim = dim_yellow(img, box, mask);
  auto placement = placement_glyphs(t, glyphs, dim ? &*dim : nullptr);
  if (!placement || placement->digits.empty()) return std::nullopt;
  // The engine is shown the digits alone: a "#" or a speck before them is no character of the
  // number, and the engine would read one into it.
  BinaryMask digits = mask;
  for (std::size_t i = 0; i < glyphs.size(); ++i) {
    if (std::find(placement->digits.begin(), placement->digits.end(), i) != placement->digits.end()) continue;
    for (std::uint32_t y = 0; y < digits.height; ++y)
      std::fill_n(digits.pixels.begin() + std::ptrdiff_t(std::size_t(y) * digits.width + glyphs[i].left),
                  glyphs[i].width, 0);
  }
  auto text = second_opinion(img, box, digits, {placement->view}, "0123456789", false);
  // The yellow mask loses the side of a light face's 9 where a 720p JPEG's halved colour planes
  // paled it, and the engine reads what is left as a 4, 5 or 7, sure of it at every size. The dim
  // ink the strokes run on into holds that side: the reading must have the shape of the figure
  // there, and where the engine, shown all of it, surely reads another figure, that one stands.
  if (text && !text->empty()) {
    auto checked = faint_checked(img, box, digits, {placement->view}, "0123456789", *text);
    if (checked && *checked == *text)
      if (auto whole = faint_reading(img, box, digits, {placement->view}, "0123456789"); whole && *whole != *text)
        checked = whole;
    text = std::move(checked);
  }
  // A "#" of a shape the test above does not know (a slanted face's, one a JPEG smeared) stays
  // among the digits, and the engine, held to digits, is unsure of it: allowed a "#", it names it.
  // Only where that glyph is wider than a 1 can be (a 1 is the only first digit of two).
  const std::size_t first = placement->digits.front();
  const auto first_box = tpl::ink_box(glyphs[first]);
  if (!text && placement->digits.size() >= 2 && placement->view[0] == '\0' && first_box &&
      10 * (first_box->right - first_box->left) >= 6 * (first_box->bottom - first_box->top)) {
    auto hashed = second_opinion(img, box, digits, {placement->view}, "#0123456789", false);
    if (hashed && hashed->size() >= 2 && (*hashed)[0] == '#' && hashed->find('#', 1) == std::string::npos)
      text = hashed->substr(1);
  }
  if (!text || text->empty() || text->size() > 2) return std::nullopt;
  auto v = decimal_u32(*text);
  if (!v || *v < 1 || *v > 20) return std::nullopt;
  return v;
}

std::optional<std::uint32_t> read_placement_box(const tpl::DigitTemplates& t, const DecodedImage& img,
                                                const PixelRect& box) {
  const BinaryMask mask = image::binarize(img, box, BinarizeRule::Yellow);
  const auto dim = dim_yellow(img, box, mask);
  if (dim && dim_yellow_holds_more(*dim, mask)) return std::nullopt;
  if (auto v = read_placement(t, mask, dim ? &*dim : nullptr)) return v;
  return second_placement(t, img, box);
}

namespace {

// The glyphs of a column range of `mask` that are one glyph to the column split but two strokes
// apart on the picture: a slash whose foot stands under the digit before it (a face whose 1 reaches
// past its advance) shares columns with it. The two glyphs as tall as the digits, each with only
// its own ink, left to right; none unless there are exactly two such and little else.
struct Stroke {
  tpl::Glyph glyph;
  std::vector<std::size_t> ink;  // indices into the mask
};
std::optional<std::pair<Stroke, Stroke>> two_strokes(const BinaryMask& mask, const tpl::Glyph& g,
                                                     std::uint32_t tallest) {
  const std::uint32_t W = mask.width, H = mask.height, x0 = g.left, x1 = g.left + g.width;
  std::vector<int> label(std::size_t(W) * H, -1);
  struct Part {
    std::vector<std::size_t> at;
    std::uint32_t top, bottom, left;
  };
  std::vector<Part> parts;
  std::size_t ink = 0;
  for (std::uint32_t y = 0; y < H; ++y)
    for (std::uint32_t x = x0; x < x1; ++x) {
      const std::size_t start = std::size_t(y) * W + x;
      if (!mask.pixels[start] || label[start] >= 0) continue;
      Part part{{}, y, y, x};
      std::vector<std::size_t> stack{start};
      label[start] = int(parts.size());
      while (!stack.empty()) {
        const std::size_t at = stack.back();
        stack.pop_back();
        part.at.push_back(at);
        const std::uint32_t cx = std::uint32_t(at % W), cy = std::uint32_t(at / W);
        part.top = std::min(part.top, cy), part.bottom = std::max(part.bottom, cy + 1);
        part.left = std::min(part.left, cx);
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            const long nx = long(cx) + dx, ny = long(cy) + dy;
            if (nx < long(x0) || nx >= long(x1) || ny < 0 || ny >= long(H)) continue;
            const std::size_t n = std::size_t(ny) * W + std::size_t(nx);
            if (!mask.pixels[n] || label[n] >= 0) continue;
            label[n] = int(parts.size());
            stack.push_back(n);
          }
      }
      ink += part.at.size();
      parts.push_back(std::move(part));
    }
  std::vector<const Part*> tall;
  std::size_t tall_ink = 0;
  for (const auto& p : parts)
    if (100 * (p.bottom - p.top) >= 60 * tallest) tall.push_back(&p), tall_ink += p.at.size();
  if (tall.size() != 2 || 100 * tall_ink < 95 * ink) return std::nullopt;
  if (tall[0]->left > tall[1]->left) std::swap(tall[0], tall[1]);
  auto stroke_of = [&](const Part& p) -> std::optional<Stroke> {
    BinaryMask only{std::vector<std::uint8_t>(std::size_t(W) * H, 0), W, H};
    for (std::size_t at : p.at) only.pixels[at] = 1;
    auto split = tpl::split_glyphs(only, 2);
    if (split.size() != 1) return std::nullopt;
    return Stroke{std::move(split[0]), p.at};
  };
  auto a = stroke_of(*tall[0]), b = stroke_of(*tall[1]);
  if (!a || !b) return std::nullopt;
  return std::pair{std::move(*a), std::move(*b)};
}

// The triple's glyphs as the templates see them: '/' for each slash, the templates' digit or 0
// for the others; and the mask without the slashes' ink.
struct TripleGlyphs {
  std::vector<tpl::Glyph> glyphs;
  GlyphView view;
  BinaryMask digits;
};
TripleGlyphs triple_glyphs(const tpl::DigitTemplates& t, const BinaryMask& mask) {
  TripleGlyphs out{tpl::split_glyphs(mask, 2), {}, mask};
  auto& glyphs = out.glyphs;
  auto& view = out.view;
  const std::uint32_t M = tpl::tallest(glyphs);
  auto slash_of = [&](const tpl::Glyph& g) {
    auto grid = tpl::normalize_glyph(g);
    // A narrow face's 7 can pass for a slash, and the row then holds three; a slash has no bar
    // along its top.
    return ((grid && is_separator(t, *grid)) || slash_shaped(g, M)) && top_bar(g) < 0.7;
  };
  auto view_of = [&] {
    GlyphView v;
    for (const auto& g : glyphs) v += slash_of(g) ? '/' : template_key(t, g);
    return v;
  };
  view = view_of();
  // Each glyph's own ink where it shares columns with another; empty: all ink of its columns.
  std::vector<std::vector<std::size_t>> own(glyphs.size());
  if (std::count(view.begin(), view.end(), '/') < 2) {
    // A slash may share columns with the digit before it; the undecided glyphs wide enough to be a
    // digit and a slash are cut into their two strokes where one of them is a slash.
    std::vector<tpl::Glyph> apart;
    std::vector<std::vector<std::size_t>> apart_own;
    for (std::size_t i = 0; i < glyphs.size(); ++i) {
      auto pair = view[i] == '\0' && 10 * glyphs[i].width >= 8 * M ? two_strokes(mask, glyphs[i], M) : std::nullopt;
      if (pair && slash_of(pair->first.glyph) != slash_of(pair->second.glyph)) {
        for (Stroke* st : {&pair->first, &pair->second}) {
          apart.push_back(std::move(st->glyph));
          apart_own.push_back(std::move(st->ink));
        }
      } else {
        apart.push_back(glyphs[i]);
        apart_own.emplace_back();
      }
    }
    if (apart.size() != glyphs.size()) {
      glyphs = std::move(apart);
      own = std::move(apart_own);
      view = view_of();
    }
  }
  // A number stands before the first slash and after the last: a glyph taken for a slash at either
  // end of the row is a digit of a narrow face (a 7, a 1) that leans like one.
  if (std::count(view.begin(), view.end(), '/') > 2)
    for (std::size_t end : {std::size_t(0), view.size() - 1})
      if (view[end] == '/') view[end] = template_key(t, glyphs[end]);
  // Still more than two: a light face's 7, its bar too thin to tell, leans like a slash inside the
  // row. The two slashes are one mark drawn twice, alike in width and height, with a number before,
  // between and after them; the others taken for slashes are digits. Only where one such pair is
  // clearly the most alike: where two pairs are about as alike, the row stays as it is.
  if (std::count(view.begin(), view.end(), '/') > 2) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < view.size(); ++i)
      if (view[i] == '/') at.push_back(i);
    auto unlike = [&](const tpl::Glyph& a, const tpl::Glyph& b) {
      const auto d = [](std::uint32_t x, std::uint32_t y) { return double(x > y ? x - y : y - x); };
      return (d(a.width, b.width) + d(a.height, b.height)) / double(M);
    };
    double best = std::numeric_limits<double>::infinity(), next = best;
    std::pair<std::size_t, std::size_t> pair;
    for (std::size_t i = 0; i < at.size(); ++i)
      for (std::size_t j = i + 1; j < at.size(); ++j) {
        if (at[i] == 0 || at[j] + 1 == view.size() || at[j] == at[i] + 1) continue;
        const double u = unlike(glyphs[at[i]], glyphs[at[j]]);
        if (u < best) next = best, best = u, pair = {at[i], at[j]};
        else next = std::min(next, u);
      }
    if (std::isfinite(best) && next - best >= 0.15)
      for (std::size_t i : at)
        if (i != pair.first && i != pair.second) view[i] = template_key(t, glyphs[i]);
  }
  // The slashes' ink is taken out, so that a number read alone, or the row read as digits, holds
  // none of it where a slash shares columns with a digit.
  for (std::size_t i = 0; i < glyphs.size(); ++i) {
    if (view[i] != '/') continue;
    if (!own[i].empty()) {
      for (std::size_t at : own[i]) out.digits.pixels[at] = 0;
      continue;
    }
    for (std::uint32_t y = 0; y < mask.height; ++y)
      std::fill_n(out.digits.pixels.begin() + std::ptrdiff_t(std::size_t(y) * mask.width + glyphs[i].left),
                  std::min(glyphs[i].width, mask.width - glyphs[i].left), 0);
  }
  return out;
}

std::uint32_t ink_width(const tpl::Glyph& g) {
  auto ink = tpl::ink_box(g);
  return ink ? ink->right - ink->left : 0u;
}

// Whether a glyph is two marks the split's bridge of a column or two joined: a ground column
// runs through it, with ink three fifths of the digits' height tall on either side. A condensed
// face sets a 1 that close to the next digit (1/1/16), and the engine, shown both, reads one.
bool bridged_pair(const tpl::Glyph& g, std::uint32_t M) {
  auto span = [&](std::uint32_t from, std::uint32_t to) {
    std::uint32_t top = g.height, bottom = 0;
    for (std::uint32_t y = 0; y < g.height; ++y)
      for (std::uint32_t x = from; x < to; ++x)
        if (g.pixels[std::size_t(y) * g.width + x]) {
          top = std::min(top, y);
          bottom = std::max(bottom, y + 1);
        }
    return bottom > top ? bottom - top : 0u;
  };
  for (std::uint32_t x = 1; x + 1 < g.width; ++x)
    if (span(x, x + 1) == 0 && 5 * span(0, x) >= 3 * M && 5 * span(x + 1, g.width) >= 3 * M) return true;
  return false;
}

// Whether glyph `i` of a triple's row is two digits the smear or tight spacing joined: undecided
// by the templates, and half again as wide as the row's other digits. The number it stands in,
// read alone, has no other digits to be measured by, and the engine then reads one of the two for
// it (a 2 for a 12).
bool two_joined(const std::vector<tpl::Glyph>& glyphs, const GlyphView& view, std::size_t i) {
  const std::uint32_t M = tpl::tallest(glyphs);
  if (view[i] != '\0' || 100 * ink_width(glyphs[i]) < 75 * M) return false;
  std::vector<std::uint32_t> others;
  for (std::size_t j = 0; j < glyphs.size(); ++j)
    if (j != i && view[j] != '/' && tpl::passes_screen(glyphs[j], M) && 10 * ink_width(glyphs[j]) >= 4 * M)
      others.push_back(ink_width(glyphs[j]));
  if (others.empty()) return bridged_pair(glyphs[i], M);
  std::nth_element(others.begin(), others.begin() + std::ptrdiff_t(others.size() / 2), others.end());
  return 100 * ink_width(glyphs[i]) >= 145 * others[others.size() / 2];
}

// Whether the number of glyphs [a, b) of a triple's row has lost its digit to the mask: all its
// marks are specks under a third of the row's height (a light face's 1 of which only the flag is
// left), and whatever the engine reads in what is left of it is no reading of that digit. A
// digit of which the mask keeps a stroke or two still stands that tall, and the engine, shown the
// shades around them, reads it whole (a light face's 5 kept as a bar under half its height).
bool digit_lost(const std::vector<tpl::Glyph>& glyphs, std::size_t a, std::size_t b) {
  const std::uint32_t M = tpl::tallest(glyphs);
  for (std::size_t i = a; i < b; ++i)
    if (3 * glyphs[i].height >= M) return false;
  return true;
}

// Columns [left, right) of a mask.
BinaryMask columns_of(const BinaryMask& mask, std::uint32_t left, std::uint32_t right) {
  BinaryMask m{{}, right - left, mask.height};
  m.pixels.reserve(std::size_t(m.width) * m.height);
  for (std::uint32_t y = 0; y < mask.height; ++y)
    for (std::uint32_t x = left; x < right; ++x) m.pixels.push_back(mask.pixels[std::size_t(y) * mask.width + x]);
  return m;
}

// The ink of a triple's slashes (that of `mask` which `digits` leaves out) and a pixel around it,
// which the digits' dim ink may not run into: shown with a slash's glow, a digit reads as another.
BinaryMask slash_halo(const BinaryMask& mask, const BinaryMask& digits) {
  BinaryMask halo{std::vector<std::uint8_t>(mask.pixels.size(), 0), mask.width, mask.height};
  for (std::uint32_t y = 0; y < mask.height; ++y)
    for (std::uint32_t x = 0; x < mask.width; ++x) {
      const std::size_t at = std::size_t(y) * mask.width + x;
      if (!mask.pixels[at] || digits.pixels[at]) continue;
      for (std::uint32_t ny = y > 0 ? y - 1 : 0; ny < std::min(mask.height, y + 2); ++ny)
        for (std::uint32_t nx = x > 0 ? x - 1 : 0; nx < std::min(mask.width, x + 2); ++nx)
          halo.pixels[std::size_t(ny) * mask.width + nx] = 1;
    }
  return halo;
}

// Whether a triple's row, read whole, gives a number fewer digits than its glyphs hold: two digits
// that tight spacing joined into one glyph (a 1 touching a 4) are read by the engine, in the row
// as alone, as the one it knows (a 4 for a 14), and the number would be stored without a digit.
bool digit_dropped(std::string_view read, const std::vector<std::size_t>& lengths,
                   const std::vector<std::size_t>& joined) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    const std::size_t slash = std::min(read.find('/', at), read.size());
    if (joined[i] > 0 && slash - at < lengths[i] + joined[i]) return true;
    if (slash >= read.size()) break;
    at = slash + 1;
  }
  return false;
}

// The three numbers of a triple's text, its slashes between them.
std::optional<Triple> numbers_of(std::string_view text) {
  std::vector<std::uint32_t> numbers;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t slash = std::min(text.find('/', at), text.size());
    auto v = decimal_u32(text.substr(at, slash - at));
    if (!v) return std::nullopt;
    numbers.push_back(*v);
    at = slash + 1;
  }
  if (numbers.size() != 3) return std::nullopt;
  return Triple{numbers[0], numbers[1], numbers[2]};
}

// Whether glyph `i` of a triple's row is a 1 drawn as a plain upright bar, a flagless face's 1
// that no template of a flagged one fits and that the engine, shown it on its own, reads as no
// sure digit: as tall as the row's digits, narrower than three tenths of its height, one run of
// ink on every row whose edges stay within a pixel of the same columns (its rounded ends aside).
// No other digit is such a bar; the mask leaves one of a digit only where it loses the rest of
// the digit's strokes, which the dim ink still holds beside it (one side of a rounded-square 0 in
// a 720p JPEG): there the glyph is no bar of its own. Beside a digit of its own number it stands
// further apart than the two halves of a digit the threshold cut.
bool plain_bar_one(const DecodedImage& img, const PixelRect& box, const std::vector<tpl::Glyph>& glyphs,
                   const GlyphView& view, const BinaryMask& digits, const BinaryMask& halo, std::size_t i) {
  const std::uint32_t M = tpl::tallest(glyphs);
  const tpl::Glyph& g = glyphs[i];
  auto ink = tpl::ink_box(g);
  if (view[i] != '\0' || !ink || M == 0) return false;
  const std::uint32_t w = ink->right - ink->left, h = ink->bottom - ink->top;
  if (h < 8 || 100 * h < 80 * M || 10 * w > 3 * h) return false;
  std::vector<std::uint32_t> lefts, rights;
  for (std::uint32_t y = ink->top; y < ink->bottom; ++y) {
    std::uint32_t left = ink->right, right = ink->left, n = 0;
    for (std::uint32_t x = ink->left; x < ink->right; ++x)
      if (g.pixels[std::size_t(y) * g.width + x]) left = std::min(left, x), right = std::max(right, x + 1), ++n;
    if (n == 0 || n != right - left) return false;
    lefts.push_back(left), rights.push_back(right);
  }
  auto median = [](std::vector<std::uint32_t> v) {
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const std::uint32_t ml = median(lefts), mr = median(rights);
  for (std::size_t r = 0; r < lefts.size(); ++r) {
    const bool end = r == 0 || r + 1 == lefts.size();
    const bool off = lefts[r] + 1 < ml || lefts[r] > ml + 1 || rights[r] > mr + 1 || rights[r] + 1 < mr;
    if (off && !(end && lefts[r] >= ml && rights[r] <= mr)) return false;
  }
  // Its neighbours in the row: a slash, a digit of its own number standing apart, or the row's end.
  const std::uint32_t x0 = g.left + ink->left, x1 = g.left + ink->right;
  std::uint32_t from = 0, to = halo.width;
  if (i > 0) {
    const tpl::Glyph& n = glyphs[i - 1];
    from = n.left + n.width;
    if (view[i - 1] != '/' && x0 < from + std::max<std::uint32_t>(2, M / 5) + 1) return false;
  }
  if (i + 1 < glyphs.size()) {
    const tpl::Glyph& n = glyphs[i + 1];
    to = n.left;
    if (view[i + 1] != '/' && to < x1 + std::max<std::uint32_t>(2, M / 5) + 1) return false;
  }
  // Dim ink between its neighbours and off its own columns (a pixel of glow aside) is the rest of
  // a digit the mask lost.
  const BinaryMask dim = image::binarize(img, box, BinarizeRule::Dim);
  const BinaryMask& mask = digits;
  if (dim.width != mask.width || dim.height != mask.height || halo.pixels.size() != mask.pixels.size()) return false;
  // The glyph's rows start at the first row its columns ink, the slashes' ink left out (a slash
  // may share columns with it).
  std::uint32_t top = 0;
  while (top < mask.height &&
         !std::any_of(mask.pixels.begin() + std::ptrdiff_t(std::size_t(top) * mask.width + g.left),
                      mask.pixels.begin() + std::ptrdiff_t(std::size_t(top) * mask.width + g.left + g.width),
                      [](std::uint8_t p) { return p != 0; }))
    ++top;
  std::uint32_t rows = 0;
  for (std::uint32_t y = top + ink->top; y < std::min(mask.height, top + ink->bottom); ++y) {
    bool any = false;
    for (std::uint32_t x = from; x < to && !any; ++x) {
      if (x + 1 >= x0 && x <= x1) continue;
      const std::size_t at = std::size_t(y) * dim.width + x;
      any = dim.pixels[at] && !halo.pixels[at];
    }
    rows += any;
  }
  return 3 * rows < h;
}

// The row's view with each undecided glyph that is a plain bar (see plain_bar_one) taken for a 1.
// The bars are all found before any is set down, each judged beside the row as the templates saw
// it.
GlyphView with_bar_ones(const DecodedImage& img, const PixelRect& box, const TripleGlyphs& split,
                        const BinaryMask& halo) {
  GlyphView view = split.view;
  if (std::count(view.begin(), view.end(), '/') != 2) return view;
  std::vector<std::size_t> bars;
  for (std::size_t i = 0; i < view.size(); ++i)
    if (plain_bar_one(img, box, split.glyphs, split.view, split.digits, halo, i)) bars.push_back(i);
  for (std::size_t i : bars) view[i] = '1';
  return view;
}

// How many glyphs of [a, b) are two joined digits (see two_joined), and how many of them surely
// are. A glyph as wide as the digits are tall is two of them for the row's reading as well; one a
// little narrower may be a wide digit beside narrow ones (a 4 beside a 2), which the number read
// alone tells apart, and the row then reads as many digits as it has glyphs.
std::pair<std::size_t, std::size_t> joined_glyphs(const std::vector<tpl::Glyph>& glyphs, const GlyphView& view,
                                                  std::size_t a, std::size_t b) {
  std::size_t joined = 0, surely = 0;
  for (std::size_t i = a; i < b; ++i)
    if (two_joined(glyphs, view, i)) {
      ++joined;
      surely += 10 * ink_width(glyphs[i]) >= 9 * tpl::tallest(glyphs);
    }
  return {joined, surely};
}

// Whether two glyphs are one mark drawn twice: ink boxes of the same size within a pixel, and
// aligned within a pixel, their ink differing in under a twentieth of it. A figure drawn twice in
// one row, at one size and in one colour, gives the mask the same glyph both times, and no two
// digits are that alike.
bool same_mark(const tpl::Glyph& a, const tpl::Glyph& b) {
  auto ba = tpl::ink_box(a), bb = tpl::ink_box(b);
  if (!ba || !bb) return false;
  const long wa = long(ba->right - ba->left), ha = long(ba->bottom - ba->top);
  const long wb = long(bb->right - bb->left), hb = long(bb->bottom - bb->top);
  if (std::abs(wa - wb) > 1 || std::abs(ha - hb) > 1) return false;
  auto at = [](const tpl::Glyph& g, const tpl::InkBox& box, long x, long y) {
    if (x < 0 || y < 0 || x >= long(box.right - box.left) || y >= long(box.bottom - box.top)) return false;
    return g.pixels[std::size_t(box.top + y) * g.width + box.left + x] != 0;
  };
  const std::uint64_t ink = std::max(tpl::ink(a), tpl::ink(b));
  for (long dy = -1; dy <= 1; ++dy)
    for (long dx = -1; dx <= 1; ++dx) {
      std::uint64_t differ = 0;
      for (long y = std::min(0L, dy); y < std::max(ha, hb + dy); ++y)
        for (long x = std::min(0L, dx); x < std::max(wa, wb + dx); ++x)
          differ += at(a, *ba, x, y) != at(b, *bb, x - dx, y - dy);
      if (20 * differ < ink) return true;
    }
  return false;
}

// Whether a triple's reading gives two glyphs that are one mark drawn twice (see same_mark) two
// different digits: the engine, shown an old-style 1 in one number and the same 1 in another,
// read it as a 1 and as a 4, and which of them is right the reading does not say. Only where the
// reading pairs with the glyphs, a digit for each glyph that is no slash.
bool marks_read_unlike(const std::vector<tpl::Glyph>& glyphs, const GlyphView& view, std::string_view text) {
  if (std::count(view.begin(), view.end(), '/') != 2) return false;
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < view.size(); ++i)
    if (view[i] != '/') at.push_back(i);
  std::string digits(text);
  std::erase(digits, '/');
  if (digits.size() != at.size()) return false;
  for (std::size_t i = 0; i < at.size(); ++i)
    for (std::size_t j = i + 1; j < at.size(); ++j)
      if (digits[i] != digits[j] && same_mark(glyphs[at[i]], glyphs[at[j]])) return true;
  return false;
}

// The second reader's text of a triple, its numbers and the slashes between them (see
// second_triple).
std::optional<std::string> second_triple_text(const DecodedImage& img, const PixelRect& box, const BinaryMask& mask,
                                              const TripleGlyphs& split) {
  const auto& glyphs = split.glyphs;
  // The mask of columns [left, right) without the slashes' ink.
  auto digits_only = [&](std::uint32_t left, std::uint32_t right) { return columns_of(split.digits, left, right); };
  const BinaryMask halo = slash_halo(mask, split.digits);
  const GlyphView view = with_bar_ones(img, box, split, halo);
  if (std::count(view.begin(), view.end(), '/') == 2) {
    // Where the templates find both separators, each number is read on its own: a slash is a mark
    // the engine confuses with a 1 or a 7.
    GlyphView known;  // the digits, as the templates or the reading of their own number decide them
    std::vector<std::size_t> lengths, joined_in;
    std::vector<Votes> alone;  // each number's readings on its own, where they left it undecided
    bool whole = true;
    for (std::size_t a = 0; a <= view.size();) {
      const std::size_t b = std::min(view.find('/', a), view.size());
      if (b == a) return std::nullopt;
      GlyphView part = view.substr(a, b - a);
      if (digit_lost(glyphs, a, b)) return std::nullopt;
      const auto [joined, surely] = joined_glyphs(glyphs, view, a, b);
      joined_in.push_back(surely);
      if (part.find('\0') != std::string::npos) {
        const std::uint32_t left = glyphs[a].left, right = glyphs[b - 1].left + glyphs[b - 1].width;
        const PixelRect sub{box.x0 + left, box.y0, box.x0 + right, box.y1};
        const BinaryMask part_mask = digits_only(left, right);
        Votes votes = opinion_votes(img, sub, part_mask, {part}, "0123456789", false, true);
        if (joined > 0 && votes.read && votes.read->size() < part.size() + joined) votes = {};
        // A thin face's 0 of which the orange mask holds one side, shown the shades beside that
        // side alone, reads as a sure 9 or 6 at every size; shown its strokes' dim ink, as a 0.
        const BinaryMask keep_out = columns_of(halo, left, right);
        if (!votes.split && votes.sure >= kSureReadings) {
          auto checked = faint_checked(img, sub, part_mask, {part}, "0123456789", *votes.read, &keep_out);
          votes = checked ? Votes{checked, kSureReadings, false} : Votes{};
        }
        if (!votes.split && votes.sure >= kSureReadings) {
          part = *votes.read;
          joined_in.back() = 0;  // read alone with both of its digits
        } else {
          whole = false;
          alone.push_back(std::move(votes));
        }
      }
      if (alone.size() < lengths.size() + 1) alone.emplace_back(Votes{part, kSureReadings, false});
      known += part;
      lengths.push_back(part.size());
      a = b + 1;
    }
    if (!whole) {
      // A number of one small digit is too little of a line for the engine, which then finds no
      // text in it. The row is read again whole: first as it stands, the slashes having to read
      // as slashes where the templates found them, then with the slashes blanked out, so that it
      // holds only digits. The first is cut into its numbers at the slashes it read, which stand
      // where the templates found them; the digits alone where the templates put the slashes, so
      // only a reading of as many digits as the templates saw glyphs: a joined pair read as two
      // digits would move a digit into the next number (16/0/20 read as 1/6/2).
      GlyphView slashed;
      for (std::size_t i = 0, at = 0; i < lengths.size(); at += lengths[i++])
        slashed += (i ? "/" : "") + known.substr(at, lengths[i]);
      Votes row = opinion_votes(img, box, mask, {slashed}, "0123456789/", false, true);
      bool taken = !row.split && row.sure >= kSureReadings && !digit_dropped(*row.read, lengths, joined_in);
      if (!taken && !row.split && row.sure == 1) {
        // A number the engine read surely at one size alone and at one size within the row, the
        // same both times, none otherwise: two sure readings, as for any value.
        bool agreed = std::count(row.read->begin(), row.read->end(), '/') == 2 && alone.size() == 3;
        std::size_t at = 0;
        for (std::size_t i = 0; i < alone.size() && agreed; ++i) {
          const std::size_t slash = std::min(row.read->find('/', at), row.read->size());
          const std::string number = row.read->substr(at, slash - at);
          agreed = !alone[i].split && alone[i].sure >= 1 && alone[i].read == number;
          at = slash + 1;
        }
        taken = agreed;
      }
      // Only the two slashes it agreed on: a third one would stand where the templates see a digit.
      if (taken && row.read && std::count(row.read->begin(), row.read->end(), '/') == 2) {
        auto checked = faint_checked(img, box, mask, {slashed}, "0123456789/", *row.read);
        if (checked && std::count(checked->begin(), checked->end(), '/') == 2) return checked;
      }
      const BinaryMask digits_mask = digits_only(0, mask.width);
      std::optional<std::string> digits = second_opinion(img, box, digits_mask, {known}, "0123456789", false);
      if (digits) digits = faint_checked(img, box, digits_mask, {known}, "0123456789", *digits, &halo);
      // A glyph of two joined digits gives the reading one digit more than the glyphs are many.
      const std::size_t extra = std::accumulate(joined_in.begin(), joined_in.end(), std::size_t{0});
      if (!digits || digits->size() != known.size() + extra) return std::nullopt;
      for (std::size_t i = 0; i < lengths.size(); ++i) lengths[i] += joined_in[i];
      known = *digits;
    }
    std::string text;
    for (std::size_t i = 0, at = 0; i < lengths.size(); at += lengths[i++])
      text += (i ? "/" : "") + known.substr(at, lengths[i]);
    return text;
  }
  return second_opinion(img, box, mask, {view}, "0123456789/", false);
}

}  // namespace

std::optional<Triple> second_triple(const tpl::DigitTemplates& t, const DecodedImage& img, const PixelRect& box) {
  const BinaryMask mask = image::binarize(img, box, BinarizeRule::Orange);
  const TripleGlyphs split = triple_glyphs(t, mask);
  auto text = second_triple_text(img, box, mask, split);
  if (!text || marks_read_unlike(split.glyphs, split.view, *text)) return std::nullopt;
  return numbers_of(*text);
}

std::optional<std::uint32_t> survival_from_digits(std::string_view d) {
  std::optional<std::uint32_t> minutes, seconds;
  if (d.size() == 4) {
    minutes = decimal_u32(d.substr(0, 2));
    seconds = decimal_u32(d.substr(2));
  } else if (d.size() == 3) {
    minutes = decimal_u32(d.substr(0, 1));
    seconds = decimal_u32(d.substr(1));
  }
  if (!minutes || !seconds || *seconds >= 60) return std::nullopt;
  return *minutes * 60 + *seconds;
}

Result<MatchRecognitionResult> recognize_decoded(std::string_view bytes, const DecodedImage& img, const OcrText& ocr) {
  const std::uint32_t W = img.width, H = img.height;
  std::string flat = without_white_space(ocr.text);
  auto has = [&](std::string_view s) { return flat.find(s) != std::string::npos; };
  const Layout& layout = (has("3人重新匹配") || has("三人重新匹配") || has("3人赛")) ? trio_layout() : default_layout();
  if (!(has("小队排名") || has("全军覆没") || has("捍卫者")) || !(has("击杀") || has("伤害") || has("生存")))
    return fail(std::string(kNotSummary));
  const auto& loaded = tpl::shared_templates();
  if (!loaded) return fail(loaded.error());
  const tpl::DigitTemplates& t = *loaded;

  MatchRecognitionResult r;
  r.fingerprint = digest::sha256_hex(bytes).substr(0, 32);

  auto value_box = [&](std::initializer_list<std::string_view> labels, const RefRegion& region) {
    std::vector<std::string_view> l(labels);
    return find_label_value_box(ocr.lines, l, W, H).value_or(layout_box(img, region));
  };

  const double stretch =
      img.content.height ? double(img.content.width) / double(img.content.height) / (16.0 / 9.0) : 1.0;
  PixelRect placement_box = placement_label_box(ocr.lines, W, H, stretch).value_or(layout_box(img, layout.placement));
  if (auto box = placement_reading_box(t, img, placement_box)) r.placement = read_placement_box(t, img, *box);

  PixelRect triple_box = value_box({"击杀/助攻/击倒"}, layout.triple);
  BinaryMask triple_mask = image::binarize(img, triple_box, BinarizeRule::Orange);
  if (env_set("VARO_MATCH_TRIPLE_DEBUG")) print_triple_trace(t, triple_mask);
  std::optional<Triple> triple;
  if (auto whole = whole_value_box(img, triple_box, BinarizeRule::Orange)) {
    triple = read_triple(t, *whole == triple_box ? triple_mask : image::binarize(img, *whole, BinarizeRule::Orange));
    if (!triple) triple = second_triple(t, img, *whole);
  }
  if (triple) {
    r.kills = triple->kills;
    r.assists = triple->assists;
    r.knockdowns = triple->knockdowns;
  }

  PixelRect damage_box = value_box({"造成伤害"}, layout.damage);
  r.damage = read_below(t, img, damage_box, 100000);

  PixelRect survival_box = value_box({"生存时间"}, layout.survival);
  if (env_set("VARO_MATCH_ANCHOR_DEBUG")) {
    auto entry = [&](const PixelRect& box, BinarizeRule rule) {
      return nlohmann::json::array(
          {rect_json(box), candidates_json(tpl::explain_glyphs(t.digits, image::binarize(img, box, rule)))});
    };
    nlohmann::json trace = {{"damage", entry(damage_box, BinarizeRule::Brightness)},
                            {"kda", entry(triple_box, BinarizeRule::Orange)},
                            {"placement", entry(placement_box, BinarizeRule::Yellow)},
                            {"survival", entry(survival_box, BinarizeRule::Brightness)}};
    std::printf("%s\n", dump(trace).c_str());
    std::fflush(stdout);
  }
  if (auto text = box_digit_text(t, img, survival_box, BinarizeRule::Brightness, 1, true))
    r.survival_seconds = survival_from_digits(*text);

  r.revives = read_below(t, img, value_box({"给予急救次数", "最后幸存"}, layout.revives), 100);
  r.respawns = read_below(t, img, value_box({"给予重生次数", "自我急救"}, layout.respawns), 100);

  if (!r.placement) r.notes.emplace_back("名次未读出");
  if (!r.kills) r.notes.emplace_back("击杀/助攻/击倒未完整读出");
  if (!r.damage) r.notes.emplace_back("伤害未读出");
  if (!r.survival_seconds) r.notes.emplace_back("生存时间未读出");
  if (!r.revives) r.notes.emplace_back("急救次数未读出");
  if (!r.respawns) r.notes.emplace_back("重生次数未读出");
  return r;
}

Result<MatchRecognitionResult> recognize_summary(std::string_view bytes) {
  DecodedImage img = VARO_TRY(image::decode_image(bytes));
  return recognize_image(bytes, img);
}

Result<MatchRecognitionResult> recognize_image(std::string_view bytes, const DecodedImage& img) {
  OcrEngine engine = VARO_TRY(create_ocr_engine());
  OcrText ocr = VARO_TRY(run_ocr(engine, img));
  return recognize_decoded(bytes, img, ocr);
}

bool may_be_summary(const DecodedImage& img) {
  const auto& c = img.content;
  if (c.width == 0 || c.height == 0 || img.pixels.size() < std::size_t(img.width) * img.height * 3) return false;
  // The value column of both layouts, labels included, as fractions of the picture between bars,
  // with a margin for the label lines found by OCR standing off the fallback regions.
  const std::uint32_t x0 = c.x + std::uint32_t(0.375 * c.width), x1 = c.x + std::uint32_t(0.48 * c.width);
  const std::uint32_t y0 = c.y + std::uint32_t(0.33 * c.height), y1 = c.y + std::uint32_t(0.71 * c.height);
  // About 200 × 400 samples, whatever the size: every row of a 720p column, every third of 4K.
  // Strokes of the smallest labels are still met on each of their rows.
  const std::uint32_t sx = std::max<std::uint32_t>(1, (x1 - x0) / 200),
                      sy = std::max<std::uint32_t>(1, (y1 - y0) / 400);
  std::uint64_t samples = 0, light = 0, dark = 0;
  for (std::uint32_t y = y0; y < y1; y += sy) {
    const std::uint8_t* row = img.pixels.data() + std::size_t(y) * img.width * 3;
    for (std::uint32_t x = x0; x < x1; x += sx) {
      const std::uint8_t* p = row + std::size_t(x) * 3;
      // The luminance of the recognizer's brightness rule.
      const std::uint32_t luma = 77u * p[0] + 150u * p[1] + 29u * p[2];
      ++samples;
      if (luma > 38399) ++light;
      else if (luma < 90 * 256) ++dark;
    }
  }
  // Text: some light pixels, far fewer than the ground; the ground: mostly dark.
  return light * 1000 >= samples && light * 4 <= samples && dark * 2 >= samples;
}

nlohmann::json result_json(const MatchRecognitionResult& r) {
  auto opt = [](const std::optional<std::uint32_t>& v) -> nlohmann::json {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  };
  nlohmann::json events = nlohmann::json::array();
  for (const auto& e : r.timeline.events)
    events.push_back({{"atSeconds", e.at_seconds}, {"kind", e.kind}, {"source", e.source}, {"value", e.value}});
  nlohmann::json j = {
      {"assists", opt(r.assists)},
      {"damage", opt(r.damage)},
      {"fingerprint", r.fingerprint},
      {"kills", opt(r.kills)},
      {"knockdowns", opt(r.knockdowns)},
      {"legend", r.legend ? nlohmann::json(*r.legend) : nlohmann::json(nullptr)},
      {"notes", r.notes},
      {"placement", opt(r.placement)},
      {"respawns", opt(r.respawns)},
      {"revives", opt(r.revives)},
      {"survivalSeconds", opt(r.survival_seconds)},
      {"timeline",
       {{"events", events},
        {"mode", r.timeline.mode ? nlohmann::json(*r.timeline.mode) : nlohmann::json(nullptr)},
        {"notes", r.timeline.notes}}},
  };
  return j;
}

namespace {

nlohmann::json reading_json(const std::optional<tpl::DigitReading>& r) {
  if (!r) return nullptr;
  return nlohmann::json::array({r->text, static_cast<double>(r->lowest)});
}

nlohmann::json blocks_json(const BinaryMask& mask) {
  auto glyphs = tpl::split_glyphs(mask, 2);
  std::uint32_t M = tpl::tallest(glyphs);
  auto out = nlohmann::json::array();
  for (const auto& g : glyphs) {
    auto box = tpl::ink_box(g);
    if (!box) {
      out.push_back({true, 0, 0, 0, 0});
      continue;
    }
    out.push_back({!tpl::passes_screen(g, M), box->bottom - box->top, box->right - box->left, tpl::ink(g), M});
  }
  return out;
}

std::uint64_t ink_count(const BinaryMask& m) {
  std::uint64_t n = 0;
  for (auto p : m.pixels) n += p;
  return n;
}

// Shortest decimal form of a box coordinate: 412, 88.5.
std::string short_number(double v) { return fmt::format("{}", v); }

}  // namespace

Result<nlohmann::json> ocr_diagnostics(std::string_view bytes) {
  DecodedImage img = VARO_TRY(image::decode_image(bytes));
  const std::uint32_t W = img.width, H = img.height;
  if (env_set("VARO_MATCH_OCR_DEBUG")) {
    OcrEngine engine = VARO_TRY(create_ocr_engine());
    OcrText ocr = VARO_TRY(run_ocr(engine, img));
    std::printf("%s\n", ocr.text.c_str());
    for (const auto& line : ocr.lines)
      for (const auto& w : line.words)
        std::printf("%s %s %s %s\n", short_number(w.x).c_str(), short_number(w.y).c_str(),
                    short_number(w.width).c_str(), short_number(w.height).c_str());
    std::fflush(stdout);
  }
  tpl::DigitTemplates t = VARO_TRY(tpl::load_templates());
  const Layout& d = default_layout();
  const Layout& trio = trio_layout();
  auto mapped = [&](const RefRegion& r) { return r.to_pixels(W, H); };
  auto cands = [&](const BinaryMask& m) { return candidates_json(tpl::explain_glyphs(t.digits, m)); };
  auto read = [&](const PixelRect& box) {
    return reading_json(tpl::read_digits(t.digits, image::binarize(img, box, BinarizeRule::Brightness), 2, false));
  };

  BinaryMask kda = image::binarize(img, mapped(d.triple), BinarizeRule::Orange);
  BinaryMask place = image::binarize(img, mapped(d.placement), BinarizeRule::Yellow);
  PixelRect damage_box = layout_box(img, d.damage);
  BinaryMask times = image::binarize(img, mapped(d.survival), BinarizeRule::Brightness);
  PixelRect trio_pixels = mapped(trio.placement);
  BinaryMask trio_place = image::binarize(img, trio_pixels, BinarizeRule::Yellow);
  BinaryMask trio_time = image::binarize(img, mapped(trio.survival), BinarizeRule::Brightness);

  nlohmann::json scans = nlohmann::json::array();
  for (int offset : {-40, -20, 0, 20, 40}) {
    RefRegion r = d.damage;
    r.y = 0.466 + offset / 1080.0;
    scans.push_back({offset, read(layout_box(img, r))});
  }

  PixelRect dm = mapped(d.damage);
  std::int64_t c = (std::int64_t(dm.y0) + dm.y1) / 2, e = (std::int64_t(dm.y1) - dm.y0) / 2;
  std::optional<tpl::DigitReading> scanned;
  for (int o : {-20, 20}) {
    std::int64_t top = std::max<std::int64_t>(c + o - e, 0);
    std::int64_t bottom = std::min<std::int64_t>(std::max(c + o + e, top + 1), H);
    RefRegion r{double(dm.x0) / W, double(top) / H, double(dm.x1 - dm.x0) / W, double(bottom - top) / H, 0};
    auto reading =
        tpl::read_digits(t.digits, image::binarize(img, layout_box(img, r), BinarizeRule::Brightness), 2, false);
    if (reading && (!scanned || reading->lowest > scanned->lowest)) scanned = reading;
  }

  nlohmann::json report = {
      {"colored", {ink_count(kda), ink_count(place)}},
      {"coloredSize", {{kda.width, kda.height}, {place.width, place.height}}},
      {"crop", rect_json(mapped(d.damage))},
      {"kdas", cands(kda)},
      {"placements", cands(place)},
      {"raw", read(damage_box)},
      {"scanned", reading_json(scanned)},
      {"scans", scans},
      {"scores", cands(image::binarize(img, damage_box, BinarizeRule::Brightness))},
      {"size", {W, H}},
      {"templates", t.digit_grid_count()},
      {"timeBlocks", blocks_json(times)},
      {"times", cands(times)},
      {"trioBlocks", blocks_json(trio_place)},
      {"trioCandidates", cands(trio_place)},
      {"trioPixels", rect_json(trio_pixels)},
      {"trioTime", cands(trio_time)},
      {"trioTimeBlocks", blocks_json(trio_time)},
  };
  return report;
}

}  // namespace varo::matches::recognize
