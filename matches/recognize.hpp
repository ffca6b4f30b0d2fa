#pragma once
// The result-screen recognizer: one screenshot to the numbers of a finished match. OCR decides
// whether the picture is a summary screen and where its labels stand; the numbers themselves are
// read from small pixel boxes with the digit templates.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "matches/image.hpp"
#include "matches/records.hpp"
#include "matches/templates.hpp"

namespace varo::platform::ocr {
class Engine;
}

namespace varo::matches::recognize {

inline constexpr std::string_view kNotSummary = "未识别为比赛总结页，未创建对局记录";
inline constexpr std::chrono::milliseconds kOcrLimit{5000};

struct WordBox {
  double x = 0, y = 0, width = 0, height = 0;
  std::string text;  // the word's characters (the engine's word level)
};
struct OcrTextLine {
  std::string text;
  std::vector<WordBox> words;
  // The engine's box of the whole line, tight around its ink. Label boxes are measured on it: the
  // engine's boxes of single CJK words run up to twice the height of the text.
  std::optional<WordBox> box;
};
struct OcrText {
  std::string text;
  std::vector<OcrTextLine> lines;
};

struct OcrEngine {
  platform::ocr::Engine* engine = nullptr;  // the calling thread's engine
};

struct MatchRecognitionResult {
  std::string fingerprint;
  std::optional<std::uint32_t> placement, kills, assists, knockdowns, damage, survival_seconds, revives, respawns;
  std::optional<std::string> legend;
  MatchTimeline timeline;
  std::vector<std::string> notes;
};

// "Tesseract 不可用：{}" when no language model loads.
Result<OcrEngine> create_ocr_engine();
// Reads the whole picture at full size.
Result<OcrText> run_ocr(const OcrEngine& engine, const image::DecodedImage& image,
                        std::chrono::milliseconds limit = kOcrLimit);

// The text with every Unicode White_Space character removed.
std::string without_white_space(std::string_view text);

// The box under a label line near the picture's horizontal centre; none when no line matches or
// the box would start outside the picture.
std::optional<image::PixelRect> find_label_value_box(std::span<const OcrTextLine> lines,
                                                     std::span<const std::string_view> labels, std::uint32_t width,
                                                     std::uint32_t height);

nlohmann::json rect_json(const image::PixelRect& r);
nlohmann::json candidates_json(const std::vector<templates::GlyphScore>& scores);

// The value regions of one screen layout, in the order placement, triple, damage, survival,
// revives, respawns.
struct Layout {
  image::RefRegion placement, triple, damage, survival, revives, respawns;
};
const Layout& default_layout();
const Layout& trio_layout();

// A reference-frame region mapped into the picture's content rectangle.
image::PixelRect layout_box(const image::DecodedImage& img, const image::RefRegion& region);

// Pure steps of the recognizer, open for tests.
// Placement from the box's yellow digits: one or two digits, 1 … 20; none when a glyph that passes
// the glyph screen, or is as tall as the digits, is not a digit. Given the box's dim yellow ink, a
// first digit shorter than the others that has a 1's shape is read as a 1 where that ink holds it
// alone (an old-style face's 1 of a 17, which the digits' height would leave out).
std::optional<std::uint32_t> read_placement(const templates::DigitTemplates& t, const image::BinaryMask& mask,
                                            const image::BinaryMask* dim = nullptr);
struct Triple {
  std::uint32_t kills, assists, knockdowns;
};
std::optional<Triple> read_triple(const templates::DigitTemplates& t, const image::BinaryMask& mask);
// The box the placement is read in: `box`, or where the digits or a "#" before them stand partly
// outside it, the box widened on both sides so that the figure lies inside it whole; none when the
// value runs past the wider box's edge too.
std::optional<image::PixelRect> placement_reading_box(const templates::DigitTemplates& t,
                                                      const image::DecodedImage& img, const image::PixelRect& box);
// Whether the value in `box` goes on past the box's left or right edge: ink of the value's height
// (its tallest glyph under `rule`) within one such height outside the box, on the box's rows. The
// box then holds only part of the value, and its reading would be a shorter, wrong number.
bool runs_past_edge(const image::DecodedImage& img, const image::PixelRect& box, image::BinarizeRule rule);
// The box widened, a digit's height a side at a time, until the value under `rule` no longer runs
// past its edges; `box` itself when it holds the value whole, none when the value does not end
// within eight such steps.
std::optional<image::PixelRect> whole_value_box(const image::DecodedImage& img, const image::PixelRect& box,
                                                image::BinarizeRule rule);
// The digits in `box` under `rule`, read with `gap` and separator mode; none when they run past
// the box's edge, or when the reading leaves out a glyph as tall as the digits.
std::optional<templates::DigitReading> read_box_digits(const templates::DigitTemplates& t,
                                                       const image::DecodedImage& img, const image::PixelRect& box,
                                                       image::BinarizeRule rule, int gap, bool separator_mode);
// The second reader, for a value the templates leave undecided: the OCR engine's reading of the
// value's box (where its mask under the value's rule has ink), taken only when it is sure of every character, reads as
// many characters as the value has glyphs and agrees with every glyph a template decides. None otherwise, or when no
// engine loads.
std::optional<std::string> second_digits(const templates::DigitTemplates& t, const image::DecodedImage& img,
                                         const image::PixelRect& box, image::BinarizeRule rule, int gap,
                                         bool separator_mode);
std::optional<std::uint32_t> second_placement(const templates::DigitTemplates& t, const image::DecodedImage& img,
                                              const image::PixelRect& box);
// The placement in its reading box: the templates' reading, else the second reader's; none where
// the box's dim yellow ink holds more figures than its mask (the mask has lost one).
std::optional<std::uint32_t> read_placement_box(const templates::DigitTemplates& t, const image::DecodedImage& img,
                                                const image::PixelRect& box);
std::optional<Triple> second_triple(const templates::DigitTemplates& t, const image::DecodedImage& img,
                                    const image::PixelRect& box);
// The digit text of the value under `box` (the box widened to hold it whole): the templates'
// reading, else the second reader's; none when the value runs on past the widest box.
std::optional<std::string> box_digit_text(const templates::DigitTemplates& t, const image::DecodedImage& img,
                                          const image::PixelRect& box, image::BinarizeRule rule, int gap,
                                          bool separator_mode);
// Whether the shape of a glyph rules out `digit`, read for it by the OCR engine: a hole the digit
// has not, none where it has one that even a JPEG's smear leaves open, or the upper half open on
// a side where the digit is closed.
bool shape_denies(char digit, const templates::Glyph& g);
// Survival time from the digit text of a separator-mode reading ("1234" → 754 s).
std::optional<std::uint32_t> survival_from_digits(std::string_view digits);
// The placement box from the "小队排名" line; none when no such line has word boxes.
// `stretch`: how much wider than 16:9 the game's picture is drawn for its height (0.9 for a 16:10
// picture without bars), since the placement stands a fixed distance across the screen from its
// label, which a wider picture widens and the label's height does not.
std::optional<image::PixelRect> placement_label_box(std::span<const OcrTextLine> lines, std::uint32_t width,
                                                    std::uint32_t height, double stretch = 1.0);

// The recognizer on already read OCR text (no engine involved).
Result<MatchRecognitionResult> recognize_decoded(std::string_view bytes, const image::DecodedImage& img,
                                                 const OcrText& ocr);
// Decode, OCR, then the above.
Result<MatchRecognitionResult> recognize_summary(std::string_view bytes);
// OCR and the above on an already decoded picture of `bytes`.
Result<MatchRecognitionResult> recognize_image(std::string_view bytes, const image::DecodedImage& img);

// Whether the picture can be a summary screen at all, from a few thousand of its pixels: the
// screen's value column (labels over their figures, both light on a dark ground) holds light text
// on a mostly dark ground. A picture that fails it has no summary the OCR could find; one that
// passes may still be none.
bool may_be_summary(const image::DecodedImage& img);

// The result form: compact, keys in ascending byte order.
nlohmann::json result_json(const MatchRecognitionResult& r);

// The diagnostic report of the headless mode.
Result<nlohmann::json> ocr_diagnostics(std::string_view bytes);

}  // namespace varo::matches::recognize
