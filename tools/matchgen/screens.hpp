#pragma once
// Synthetic game screens for the recognizer's tools and benchmarks: summary screens drawn from the
// recognizer's own layout tables (labels above their values, the values inside the fallback
// regions), lobby and in-match frames, with the variations a capture shows (sizes, black bars,
// JPEG, noise, blur, a second digit font). Everything is drawn here; no game art is used.
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace varo::tools::matchgen {

struct Summary {
  std::uint32_t placement = 1, kills = 0, assists = 0, knockdowns = 0, damage = 0, survival_seconds = 0, revives = 0,
                respawns = 0;
  bool trio = false;
  bool hash = false;       // a "#" drawn before the placement
  double hash_size = 1.0;  // its size against the digits' own
};

struct Variant {
  int width = 1920, height = 1080;
  cv::Rect content{0, 0, 1920, 1080};  // the picture inside black bars
  int digit_font = 0;                  // index into digit_fonts(): 0 the HUD font of the templates
  double noise = 0;                    // standard deviation of added Gaussian noise
  double blur = 0;                     // Gaussian blur sigma, 0 = none
  double gamma = 1;                    // the picture's shades raised to this power, 1 = none
};

// The fonts summary figures can be drawn in: 0 the HUD font the templates come from ("hud"),
// 1 a narrow second font ("second"), then other bold sans, condensed and rounded faces Debian ships,
// by name.
struct DigitFont {
  const char* name;
  const char* path;
  double narrow = 1;  // the face's digits drawn that much narrower (a condensed cut it lacks)
};
const std::vector<DigitFont>& digit_fonts();
// The index of a font by its name or its number; none when there is no such font.
std::optional<int> digit_font_index(const std::string& name_or_number);
std::string digit_font_path(int index);
double digit_font_narrow(int index);
std::string cjk_font_path();

// BGR pictures.
cv::Mat render_summary(const Summary& s, const Variant& v, std::uint64_t seed);
// Where render_summary draws each value, in the picture's pixels: a box around the figures (and
// nothing else of the screen), their ink, and the text drawn ("5/3/12", "12:34").
enum class Ink { White, Orange, Yellow };
struct ValueBox {
  cv::Rect box;
  Ink ink;
  std::string text;
};
std::vector<ValueBox> value_boxes(const Summary& s, const Variant& v);
cv::Mat render_lobby(const Variant& v, std::uint64_t seed);
// An in-match frame; `portrait` (BGRA, any size) is drawn into the legend square when given,
// scaled by `portrait_scale` around the square's centre.
// `squads` (1 … 20) is drawn into the HUD's squads-remaining box, where the timeline reads it.
cv::Mat render_in_match(const Variant& v, std::uint64_t seed, const cv::Mat* portrait = nullptr,
                        double portrait_scale = 1.0, int squads = 0);

// ".png", ".bmp", ".webp" or ".jpg" (with `jpeg_quality`).
std::string encode(const cv::Mat& bgr, const std::string& ext, int jpeg_quality = 95);

Summary random_summary(std::mt19937_64& rng);

// The recognition bench's distribution, one screen per index of a seed: the faces in turn, every
// fourth screen a 1280 × 720 JPEG of quality 70 (a screenshot re-saved by a chat program), the
// others any size from 1280 × 720 to 3840 × 2160, 16:9 or 16:10 with or without bars, PNG or JPEG
// of quality 60 … 95, with noise, slight blur and gamma, and values over their whole ranges.
struct SampleScreen {
  Summary values;
  Variant variant;
  int jpeg = 0;               // quality; 0 is PNG
  std::uint64_t picture = 0;  // the seed render_summary draws with
  std::string size;           // "1920x1200 bars"
};
// The faces of the distribution: those that shaped the reading (templates, thresholds, rules) and,
// apart, those held out from every such step, on which alone the reading is judged.
const std::vector<std::string>& tuning_faces();
const std::vector<std::string>& held_out_faces();
// Index `index` of the distribution of `seed` over `faces` (names of digit_fonts()).
SampleScreen sample_screen(std::uint64_t seed, std::size_t index, const std::vector<std::string>& faces);
// The screen's encoded bytes.
std::string draw_sample(const SampleScreen& s);

// A size by name ("720p", "1080p", "1440p", "4k", "16:10", "4:3", "21:9") with or without black bars.
Variant variant_for(const std::string& size, bool bars);

// Draws `text` in a font at a baseline, `height` pixels font size; returns the advance. For
// digit strings `tracking` pixels are put between characters.
// How much heavier coloured figures of a font size are drawn: a pixel, so that their colour
// survives the halved colour planes of a JPEG.
int heavy_weight(int font_size);

// `bold` draws each digit that many more times, a pixel further right each time. `subpixel` (0 … 1)
// starts a tracked string that far right of the baseline point, as a character inside a string
// starts between pixels.
// `narrow` (0 … 1) draws each digit that much narrower than the face has it.
int draw_text(cv::Mat& img, const std::string& font, const std::string& text, cv::Point baseline, int height,
              cv::Scalar bgr, double tracking = -1, int bold = 0, double subpixel = 0, double narrow = 1);

}  // namespace varo::tools::matchgen
