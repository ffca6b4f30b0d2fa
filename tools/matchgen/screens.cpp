/*
 * Draws synthetic game screens (summary, lobby and in-match) from a seed and a variant that gives
 * the frame size, the picture's place in it, the digit face and the degradation. Each renderer
 * seeds its own generator, lays a textured ground, puts text and shapes on it in 1920 × 1080
 * reference coordinates, and degrades the finished picture last. Value boxes come from the same
 * row table as the summary's figures, so a change to the summary's geometry has to be made in
 * both. Samplers choose values and variants from a generator, and one encoder turns the pictures
 * into file bytes. The faces loaded for text are the one state kept between calls, and they are
 * held per thread.
 */
#include "tools/matchgen/screens.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <memory>
#include <vector>

#include <opencv2/freetype.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace varo::tools::matchgen {

namespace {

// Returns this thread's face for the path, loading it on first use. Map nodes do not move and
// nothing is erased, so the reference stays good while later calls add other faces.
cv::freetype::FreeType2& font(const std::string& path) {
  // FreeType faces are not shared between threads.
  thread_local std::map<std::string, cv::Ptr<cv::freetype::FreeType2>> fonts;
  // A path not seen before gets an empty pointer here, which is what the test below looks for.
  auto& f = fonts[path];
  if (!f) {
    f = cv::freetype::createFreeType2();
    f->loadFontData(path, 0);
  }
  return *f;
}

// Reference-frame (1920 × 1080) coordinates mapped into the content rectangle.
struct Frame {
  // The whole frame, bars included; c is the part of it that holds the game's picture.
  cv::Mat img;
  cv::Rect c;
  // Pixels per reference unit, across and down. A 1280 × 720 picture has 2/3 for both, so at(90,
  // 50) is 60 right and 33 down from the corner of c.
  double sx, sy;
  cv::Point at(double x, double y) const { return {c.x + int(std::lround(x * sx)), c.y + int(std::lround(y * sy))}; }
  // Text heights follow the vertical scale: 21 becomes 14 at 720p. The floor of 6 keeps tiny
  // frames from asking for a face of no height.
  int size(double h) const { return std::max(6, int(std::lround(h * sy))); }
};

// Lays a vertical gradient from top to bottom and 14 faint panels over the content rectangle. It
// draws from rng, so whatever the caller draws afterwards depends on this having run first.
Frame start(const Variant& v, std::mt19937_64& rng, cv::Scalar top, cv::Scalar bottom) {
  // The frame starts black and the area below is a view into it, so painting the area leaves the
  // bars black.
  Frame f{cv::Mat(v.height, v.width, CV_8UC3, cv::Scalar(0, 0, 0)), v.content, v.content.width / 1920.0,
          v.content.height / 1080.0};
  cv::Mat area = f.img(v.content);
  for (int y = 0; y < area.rows; ++y) {
    // The divisor is at least 1, so a content area one row high does not divide by zero.
    double t = double(y) / std::max(1, area.rows - 1);
    area.row(y).setTo(top * (1 - t) + bottom * t);
  }
  // Dim panels and streaks: texture that stays far below the brightness of text.
  std::uniform_real_distribution<double> u(0, 1);
  for (int i = 0; i < 14; ++i) {
    cv::Rect r(int(u(rng) * area.cols), int(u(rng) * area.rows), int(40 + u(rng) * area.cols / 4),
               int(10 + u(rng) * area.rows / 5));
    // A panel starts inside the area but may run over its right or lower edge; cutting it keeps
    // the view below within the matrix.
    r &= cv::Rect(0, 0, area.cols, area.rows);
    cv::Mat roi = area(r);
    // Each panel lifts its pixels by 6 to 20 levels, and overlapping panels add up.
    roi += cv::Scalar::all(6 + u(rng) * 14);
  }
  return f;
}

// Degrades the finished picture in place, in the order gamma, blur, noise. Noise comes after the
// blur so that its grain is not smoothed away. Gamma 1, blur 0 and noise 0 each skip their step.
void finish(cv::Mat& img, const Variant& v, std::mt19937_64& rng) {
  if (v.gamma != 1) {
    cv::Mat lut(1, 256, CV_8U);
    // A table of all 256 levels, so the power is worked out once per level. Gamma 1.25 takes 128
    // to 108, while 0 and 255 stay put, which keeps black bars black.
    for (int i = 0; i < 256; ++i) lut.at<uchar>(i) = cv::saturate_cast<uchar>(255 * std::pow(i / 255.0, v.gamma));
    cv::LUT(img, lut, img);
  }
  // The zero kernel size lets OpenCV choose one from the sigma.
  if (v.blur > 0) cv::GaussianBlur(img, img, cv::Size(0, 0), v.blur);
  if (v.noise > 0) {
    // The noise comes from the screen's own seed: the thread's shared generator would carry over
    // from whatever screen the thread drew before, and the same screen would differ by order.
    cv::Mat noise(img.size(), CV_16SC3);
    // One draw from the screen's generator seeds OpenCV's own.
    cv::RNG(rng()).fill(noise, cv::RNG::NORMAL, 0, v.noise);
    cv::Mat wide;
    // Noise goes below zero as well as above, so the sum is made in signed 16 bits; converting
    // back clamps it to 0 to 255.
    img.convertTo(wide, CV_16SC3);
    wide += noise;
    wide.convertTo(img, CV_8UC3);
    // Bars stay black: a capture adds no noise outside the game's picture.
    cv::Mat bars(img.size(), CV_8U, cv::Scalar(255));
    // The mask is 0 over the picture and 255 over the bars, so the repaint clears the bars alone,
    // including anything the blur spread into them.
    bars(v.content).setTo(0);
    img.setTo(cv::Scalar(0, 0, 0), bars);
  }
}

// The triple's orange is fully saturated: its colour has to outlast a JPEG's halved colour planes.
const cv::Scalar kWhite(235, 235, 235), kLabel(185, 185, 185), kOrange(0, 120, 255), kYellow(60, 215, 250),
    kDim(120, 120, 120);

struct Row {
  double x, y, w, h;  // fallback region in reference pixels
};

// Turns fractions of the frame into reference pixels: an x of 0.3928 becomes 754.2 of 1920.
Row row_of(double x, double y, double w, double h) { return {x * 1920, y * 1080, w * 1920, h * 1080}; }

// Pads the seconds of a time to two figures: 5 gives "05", 34 gives "34".
std::string two(std::uint32_t v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// Where the summary screen's values stand: their fallback regions, as the recognizer's layouts have
// them.
struct Rows {
  // rows_of fills these by position, so reordering them means reordering both of its lists.
  Row kda, dmg, srv, rev, rsp, pl;
};
// The three-player layout has its own regions. render_summary and value_boxes both read from here,
// which keeps the drawn figures and their boxes together.
Rows rows_of(bool trio) {
  if (trio)
    return {row_of(0.3941, 0.3789, 0.0521, 0.0243), row_of(0.3941, 0.4424, 0.0369, 0.0271),
            row_of(0.395, 0.5039, 0.0356, 0.0285),  row_of(0.3906, 0.5733, 0.0261, 0.0247),
            row_of(0.3906, 0.635, 0.0261, 0.0309),  row_of(0.7465278, 0.125, 0.0737847, 0.0486111)};
  return {row_of(0.3928, 0.4012, 0.0521, 0.0201), row_of(0.3976, 0.466, 0.0252, 0.0201),
          row_of(0.3976, 0.5309, 0.0291, 0.0201), row_of(0.3906, 0.5957, 0.0261, 0.0209),
          row_of(0.3906, 0.6605, 0.0261, 0.0209), row_of(0.7856, 0.1582, 0.0326, 0.044)};
}

// Font sizes of the value rows in reference pixels: white values, and the coloured triple drawn
// larger (it holds the most figures and the thinnest colour).
double value_size(bool trio) { return trio ? 24 : 21; }
// The extra takes the triple from 21 to 24, or from 24 to 27 in the three-player layout.
constexpr double kColouredExtra = 3, kPlacementSize = 44;

}  // namespace

// A face's position here is its index, which Variant::digit_font holds and --font accepts, so
// inserting an entry renumbers those after it. The first entry also stands in for an index out of
// range and writes the lobby and in-match figures. The third value, where given, is the width
// factor draw_text squeezes the figures by.
const std::vector<DigitFont>& digit_fonts() {
  static const std::vector<DigitFont> fonts = {
      {"hud", "/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed-Bold.ttf"},
      {"second", "/usr/share/fonts/opentype/urw-base35/NimbusSansNarrow-Bold.otf"},
      {"nimbus-sans", "/usr/share/fonts/opentype/urw-base35/NimbusSans-Bold.otf"},
      {"dejavu-sans", "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"},
      {"liberation-sans", "/usr/share/fonts/truetype/liberation2/LiberationSans-Bold.ttf"},
      {"roboto", "/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF/Roboto-Bold.ttf"},
      {"roboto-condensed", "/usr/share/fonts/truetype/roboto/unhinted/RobotoCondensed-Bold.ttf"},
      {"open-sans", "/usr/share/fonts/truetype/open-sans/OpenSans-Bold.ttf"},
      {"lato", "/usr/share/fonts/truetype/lato/Lato-Bold.ttf"},
      {"urw-gothic", "/usr/share/fonts/opentype/urw-base35/URWGothic-Demi.otf"},
      {"lato-black", "/usr/share/fonts/truetype/lato/Lato-Black.ttf"},
      {"roboto-black", "/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF/Roboto-Black.ttf"},
      {"open-sans-extrabold", "/usr/share/fonts/truetype/open-sans/OpenSans-ExtraBold.ttf"},
      {"open-sans-condensed", "/usr/share/fonts/truetype/open-sans/OpenSans-CondBold.ttf"},
      {"cantarell", "/usr/share/fonts/opentype/cantarell/Cantarell-Bold.otf"},
      {"carlito", "/usr/share/fonts/truetype/crosextra/Carlito-Bold.ttf"},
      {"comfortaa", "/usr/share/fonts/truetype/comfortaa/Comfortaa-Bold.ttf"},
      {"bebas-neue", "/usr/share/fonts/opentype/bebas-neue/BebasNeue-Bold.otf"},
      {"league-spartan", "/usr/share/fonts/opentype/league-spartan/LeagueSpartan-Bold.otf"},
      {"inter", "/usr/share/fonts/opentype/inter/Inter-Bold.otf"},
      {"clear-sans", "/usr/share/fonts/truetype/clear-sans/ClearSans-Bold.ttf"},
      {"go", "/usr/share/fonts/fonts-go/Go-Bold.ttf"},
      {"pt-sans-narrow", "/usr/share/fonts/truetype/paratype/PTN77F.ttf"},
      {"dosis", "/usr/share/fonts/opentype/dosis/Dosis-Bold.otf"},
      {"quicksand", "/usr/share/fonts/truetype/quicksand/Quicksand-Bold.ttf"},
      // Lighter and narrower cuts of the families that shape the reading, to find where it fails
      // beyond the bench's faces without looking at the held-out ones.
      {"comfortaa-regular", "/usr/share/fonts/truetype/comfortaa/Comfortaa-Regular.ttf"},
      {"cantarell-regular", "/usr/share/fonts/opentype/cantarell/Cantarell-Regular.otf"},
      {"league-spartan-medium", "/usr/share/fonts/opentype/league-spartan/LeagueSpartan-Medium.otf"},
      {"roboto-condensed-regular", "/usr/share/fonts/truetype/roboto/unhinted/RobotoCondensed-Regular.ttf"},
      {"roboto-medium", "/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF/Roboto-Medium.ttf"},
      {"open-sans-semibold", "/usr/share/fonts/truetype/open-sans/OpenSans-Semibold.ttf"},
      {"open-sans-cond-light", "/usr/share/fonts/truetype/open-sans/OpenSans-CondLight.ttf"},
      {"bebas-neue-regular", "/usr/share/fonts/opentype/bebas-neue/BebasNeue-Regular.otf"},
      {"urw-gothic-book", "/usr/share/fonts/opentype/urw-base35/URWGothic-Book.otf"},
      {"carlito-regular", "/usr/share/fonts/truetype/crosextra/Carlito-Regular.ttf"},
      {"lato-regular", "/usr/share/fonts/truetype/lato/Lato-Regular.ttf"},
      {"nimbus-sans-narrow", "/usr/share/fonts/opentype/urw-base35/NimbusSansNarrow-Regular.otf"},
      // Round and geometric faces drawn condensed, as no cut of theirs is.
      {"comfortaa-narrow", "/usr/share/fonts/truetype/comfortaa/Comfortaa-Bold.ttf", 0.72},
      {"comfortaa-regular-narrow", "/usr/share/fonts/truetype/comfortaa/Comfortaa-Regular.ttf", 0.72},
      {"urw-gothic-narrow", "/usr/share/fonts/opentype/urw-base35/URWGothic-Demi.otf", 0.7},
      {"lato-narrow", "/usr/share/fonts/truetype/lato/Lato-Bold.ttf", 0.75},
      {"cantarell-narrow", "/usr/share/fonts/opentype/cantarell/Cantarell-Bold.otf", 0.75},
      {"league-spartan-narrow", "/usr/share/fonts/opentype/league-spartan/LeagueSpartan-Bold.otf", 0.72},
      // Cuts no rule was ever tried on: a fresh distribution to find what the others no longer show.
      {"dejavu-sans-condensed", "/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed.ttf"},
      {"comfortaa-light", "/usr/share/fonts/truetype/comfortaa/Comfortaa-Light.ttf"},
      {"lato-semibold", "/usr/share/fonts/truetype/lato/Lato-Semibold.ttf"},
      {"roboto-condensed-medium", "/usr/share/fonts/truetype/roboto/unhinted/RobotoCondensed-Medium.ttf"},
      {"open-sans-regular", "/usr/share/fonts/truetype/open-sans/OpenSans-Regular.ttf"},
      {"cantarell-extrabold", "/usr/share/fonts/opentype/cantarell/Cantarell-ExtraBold.otf"},
      {"league-spartan-semibold", "/usr/share/fonts/opentype/league-spartan/LeagueSpartan-SemiBold.otf"},
      {"league-spartan-regular-narrow", "/usr/share/fonts/opentype/league-spartan/LeagueSpartan-Regular.otf", 0.72},
      {"nimbus-sans-narrow-bold-narrow", "/usr/share/fonts/opentype/urw-base35/NimbusSansNarrow-Bold.otf", 0.85},
      {"bebas-neue-book", "/usr/share/fonts/opentype/bebas-neue/BebasNeue-Book.otf"},
      {"urw-gothic-book-narrow", "/usr/share/fonts/opentype/urw-base35/URWGothic-Book.otf", 0.72},
      {"carlito-narrow", "/usr/share/fonts/truetype/crosextra/Carlito-Bold.ttf", 0.78},
      // Families no rule has seen at all, to look for what the held-out faces may hit.
      {"yanone-kaffeesatz-bold", "/usr/share/fonts/opentype/yanone-kaffeesatz/YanoneKaffeesatz-Bold.otf"},
      {"yanone-kaffeesatz-semibold", "/usr/share/fonts/opentype/yanone-kaffeesatz/YanoneKaffeesatz-SemiBold.otf"},
      {"jura-bold", "/usr/share/fonts/opentype/jura/Jura-Bold.otf"},
      {"jura-semibold", "/usr/share/fonts/opentype/jura/Jura-SemiBold.otf"},
      {"gillius-bold-cond", "/usr/share/fonts/truetype/adf/GilliusADFNo2-BoldCond.otf"},
      {"gillius-bold", "/usr/share/fonts/truetype/adf/GilliusADF-Bold.otf"},
      {"cabin-bold", "/usr/share/fonts/opentype/cabin/Cabin-Bold.otf"},
      {"oxygen-sans-bold", "/usr/share/fonts/truetype/oxygen/Oxygen-Sans-Bold.ttf"},
      {"manrope-extrabold", "/usr/share/fonts/truetype/manrope/Manrope-ExtraBold.ttf"},
      {"karla-bold", "/usr/share/fonts/truetype/karla/Karla-Bold.otf"},
      {"mplus1-bold", "/usr/share/fonts/opentype/mplus/Mplus1-Bold.otf"},
      {"mplus2-extrabold", "/usr/share/fonts/opentype/mplus/Mplus2-ExtraBold.otf"},
      // A second set of families no rule has seen: rounded, geometric and narrow ones among them.
      {"eurofurence-bold", "/usr/share/fonts/truetype/eurofurence/eurof75.ttf"},
      {"eurofurence-classic-bold", "/usr/share/fonts/truetype/eurofurence/eurofc75.ttf"},
      {"beteckna-bold", "/usr/share/fonts/truetype/beteckna/BetecknaGS-Bold.ttf"},
      {"beteckna-cond-bold", "/usr/share/fonts/truetype/beteckna/BetecknaGSCondensed-Bold.ttf"},
      {"millimetre-bold", "/usr/share/fonts/opentype/millimetre/millimetreA Bold 01.otf"},
      {"play-bold", "/usr/share/fonts/opentype/play/Play-Bold.otf"},
      {"routed-gothic-narrow", "/usr/share/fonts/truetype/routed-gothic/routed-gothic-narrow.ttf"},
      {"junction", "/usr/share/fonts/opentype/junction/Junction.otf"},
      {"okolaks-bold", "/usr/share/fonts/truetype/okolaks/okolaksBold.ttf"},
      {"andika-bold", "/usr/share/fonts/truetype/andika/Andika-Bold.ttf"},
      {"freesans-bold", "/usr/share/fonts/opentype/freefont/FreeSansBold.otf"},
      {"karmilla-bold", "/usr/share/fonts/truetype/karmilla/Karmilla-Bold.ttf"},
  };
  return fonts;
}

// Accepts a table name or the index written in decimal, so "hud" and "0" both give 0. The index is
// compared as text: "00" matches nothing and gives no value.
std::optional<int> digit_font_index(const std::string& name) {
  const auto& fonts = digit_fonts();
  for (std::size_t i = 0; i < fonts.size(); ++i)
    if (name == fonts[i].name || name == std::to_string(i)) return int(i);
  return std::nullopt;
}

// An index outside the table gives the first face. The sign is tested before the cast, since a
// negative number would turn into a huge unsigned one.
std::string digit_font_path(int index) {
  const auto& fonts = digit_fonts();
  return fonts[index >= 0 && std::size_t(index) < fonts.size() ? std::size_t(index) : 0].path;
}

// The width factor that goes with digit_font_path; 1, also given for an index outside the table,
// means full width.
double digit_font_narrow(int index) {
  const auto& fonts = digit_fonts();
  return index >= 0 && std::size_t(index) < fonts.size() ? fonts[std::size_t(index)].narrow : 1;
}

// How many extra passes, each one pixel further right, thicken the coloured triple. It is 1 at any
// height, so those figures are drawn twice.
int heavy_weight(int) { return 1; }

// A font collection; font() loads face 0 of it.
std::string cjk_font_path() { return "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"; }

// Draws text from a baseline point in one of two ways and returns the width it took in pixels.
// Negative tracking hands the whole string to FreeType; otherwise each figure is placed on its own
// with that many pixels between, and ':' and '/' are drawn as shapes. bold, subpixel and narrow
// take effect in the second way alone.
int draw_text(cv::Mat& img, const std::string& path, const std::string& text, cv::Point baseline, int height,
              cv::Scalar bgr, double tracking, int bold, double subpixel, double narrow) {
  auto& f = font(path);
  // Chinese text has to come this way: its characters are several bytes long, and the loop below
  // would cut them apart.
  if (tracking < 0) {
    int base = 0;
    f.putText(img, text, baseline, height, bgr, -1, cv::LINE_AA, true);
    return f.getTextSize(text, height, -1, &base).width;
  }
  // The pen position stays fractional and each figure is rounded from it, so rounding errors do
  // not pile up along the line.
  double x = baseline.x + subpixel;
  for (char ch : text) {
    std::string s(1, ch);
    int base = 0;
    if (ch == ':') {
      // The HUD's colon: two small dots low in the line, under half the digits' height, so that
      // it reads as punctuation.
      double dot = std::max(1.5, 0.11 * height), digit = 0.73 * height;
      // At height 24 a dot is 2.64 wide, drawn as 3 pixels, and the two tops lie 7.4 and 2.6 above
      // the baseline.
      double x0 = x + 0.6 * dot;
      for (double top : {baseline.y - 0.42 * digit, baseline.y - dot})
        cv::rectangle(
            img, cv::Rect(int(std::lround(x0)), int(std::lround(top)), int(std::lround(dot)), int(std::lround(dot))),
            bgr, cv::FILLED, cv::LINE_AA);
      // The dot with 0.6 of its width on either side, then the gap.
      x += 2.2 * dot + tracking;
      continue;
    }
    if (ch == '/') {
      // The HUD's separator: a plain stroke, as heavy as the digits beside it.
      double digit = 0.73 * height, w = 0.42 * digit, stroke = std::max(2.0, 0.15 * digit) + bold;
      // lo and hi are the middles of the stroke's foot and top. Offsetting them by half a stroke
      // puts the left edge of the foot at x and the right edge of the top at x + w + stroke, which
      // is the advance used below.
      cv::Point2d lo(x + 0.5 * stroke, baseline.y), hi(x + w + 0.5 * stroke, baseline.y - digit);
      std::vector<cv::Point> poly{cv::Point(int(std::lround(lo.x - stroke / 2)), int(std::lround(lo.y))),
                                  cv::Point(int(std::lround(lo.x + stroke / 2)), int(std::lround(lo.y))),
                                  cv::Point(int(std::lround(hi.x + stroke / 2)), int(std::lround(hi.y))),
                                  cv::Point(int(std::lround(hi.x - stroke / 2)), int(std::lround(hi.y)))};
      cv::fillConvexPoly(img, poly, bgr, cv::LINE_AA);
      x += w + stroke + tracking;
      continue;
    }
    // The face's own advance at full width; the narrow branch scales it when moving the pen.
    const int advance = f.getTextSize(s, height, -1, &base).width;
    if (narrow < 1) {
      // Drawn as ink at full width, squeezed, then laid on in the colour by its coverage.
      cv::Mat drawn(2 * height, advance + 2 * height, CV_8UC3, cv::Scalar::all(0)), ink, thin;
      // The figure sits one height in from the left, on a baseline at 1.5 heights, so ink that
      // overhangs its advance or drops below the baseline still fits the canvas.
      f.putText(drawn, s, cv::Point(height, int(1.5 * height)), height, cv::Scalar::all(255), -1, cv::LINE_AA, true);
      // White on black makes any one channel the coverage, from 0 to 255.
      cv::extractChannel(drawn, ink, 0);
      // Just the width shrinks. Area averaging blends neighbouring columns into partial coverage,
      // so thin strokes fade rather than drop out.
      cv::resize(ink, thin, cv::Size(std::max(1, int(std::lround(ink.cols * narrow))), ink.rows), 0, 0, cv::INTER_AREA);
      // Takes back the canvas margins. The left one was squeezed too, so at height 20 and narrow
      // 0.72 it is 14.4 pixels, not 20.
      const int left = int(std::lround(x - height * narrow)), top = baseline.y - int(1.5 * height);
      for (int b = 0; b <= bold; ++b)
        for (int yy = 0; yy < thin.rows; ++yy)
          for (int xx = 0; xx < thin.cols; ++xx) {
            const cv::Point p(left + b + xx, top + yy);
            const double a = thin.at<uchar>(yy, xx) / 255.0;
            // Pixels are written directly here, without the clipping a drawing call would do, so
            // those outside the image have to be skipped.
            if (a <= 0 || p.x < 0 || p.y < 0 || p.x >= img.cols || p.y >= img.rows) continue;
            auto& d = img.at<cv::Vec3b>(p);
            // Mixes the colour in by its coverage; a second bold pass mixes over the result of the
            // first.
            for (int k = 0; k < 3; ++k) d[k] = cv::saturate_cast<uchar>(bgr[k] * a + d[k] * (1 - a));
          }
      x += advance * narrow + bold + tracking;
      continue;
    }
    // Thickens by repeating the figure one pixel further right each time; bold 0 draws it once.
    for (int b = 0; b <= bold; ++b)
      f.putText(img, s, cv::Point(int(std::lround(x)) + b, baseline.y), height, bgr, -1, cv::LINE_AA, true);
    x += advance + bold + tracking;
  }
  // Each figure added its tracking, so the gap after the last one is taken off again.
  return int(std::lround(x - baseline.x - tracking));
}

// Draws a match summary with the given values. Nothing between start and finish draws from rng, so
// two summaries with the same seed and variant share their ground and noise whatever their values
// are.
cv::Mat render_summary(const Summary& s, const Variant& v, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Frame f = start(v, rng, cv::Scalar(48, 34, 26), cv::Scalar(30, 22, 18));
  const std::string cjk = cjk_font_path(), digits = digit_font_path(v.digit_font);
  auto label = [&](const std::string& text, double x, double top, double size, cv::Scalar colour = kLabel) {
    // The CJK face's ink starts about 0.82 of its size above the baseline.
    draw_text(f.img, cjk, text, f.at(x, top + size * 0.86), f.size(size), colour);
  };
  // Writes figures in the variant's face. The gap is a fifth of the size but at least 2.6 pixels,
  // so neighbours stay apart on small frames: size 21 gets 4.2 at 1080p and 2.8 at 720p.
  auto number = [&](const std::string& text, double x, double baseline, double size, cv::Scalar colour, int bold = 0) {
    draw_text(f.img, digits, text, f.at(x, baseline), f.size(size), colour, std::max(2.6, 0.2 * size * f.sy), bold, 0,
              digit_font_narrow(v.digit_font));
  };

  label("比赛总结", 90, 50, 44, kWhite);
  if (s.trio) label("3人赛", 90, 112, 30, kDim + cv::Scalar::all(60));
  label("按空格键继续", 1560, 1000, 24, kDim);

  // Value rows: label above, value inside its fallback region.
  const bool t = s.trio;
  const double vsize = value_size(t), lsize = t ? 20 : 19, gap = t ? 30 : 27;
  auto value_row = [&](const Row& r, const std::string& name, const std::string& value, cv::Scalar colour,
                       double name_size) {
    // The coloured triple is drawn larger: it holds the most figures and the thinnest colour.
    const double size = colour == kWhite ? vsize : vsize + kColouredExtra;
    double baseline = r.y + r.h - 3;
    // Figures are taken as 0.73 of the font size tall, the same share draw_text uses for its colon
    // and slash.
    double value_top = baseline - size * 0.73;
    number(value, r.x + 2, baseline, size, colour, colour == kWhite ? 0 : heavy_weight(f.size(size)));
    // A larger name starts higher by as much as it is larger, so its baseline stays nearly put: in
    // the two-player layout 11.5 units above the figures for the triple, 10.7 for the other rows.
    label(name, r.x + 2, value_top - gap - (name_size - lsize), name_size);
  };
  const Rows rows = rows_of(t);
  const Row &kda = rows.kda, &dmg = rows.dmg, &srv = rows.srv, &rev = rows.rev, &rsp = rows.rsp;
  value_row(kda, "击杀/助攻/击倒",
            std::to_string(s.kills) + "/" + std::to_string(s.assists) + "/" + std::to_string(s.knockdowns), kOrange,
            lsize + 6);
  value_row(dmg, "造成伤害", std::to_string(s.damage), kWhite, lsize);
  // 754 seconds become "12:34" and 605 become "10:05".
  value_row(srv, "生存时间", std::to_string(s.survival_seconds / 60) + ":" + two(s.survival_seconds % 60), kWhite,
            lsize);
  value_row(rev, "给予急救次数", std::to_string(s.revives), kWhite, lsize);
  value_row(rsp, "给予重生次数", std::to_string(s.respawns), kWhite, lsize);

  // Placement: large yellow digits in their region, the label well to the left on that row.
  const Row& pl = rows.pl;
  const double psize = kPlacementSize, lh = 38;
  std::string p = std::to_string(s.placement);
  int base = 0;
  // The measured pixels go back to reference units, plus one gap for each pair of neighbours: "12"
  // adds a single 8.8, matching the tracking number() will use.
  double pw = font(digits).getTextSize(p, f.size(psize), -1, &base).width / f.sx + (p.size() - 1) * 0.2 * psize;
  double centre = pl.x + pl.w / 2;
  // A "#" stands before the digits in their face and colour, at their size or smaller, and the
  // whole figure is centred.
  const double hsize = s.hash_size * psize, hgap = 0.08 * psize;
  // Zero without a "#", which reduces the formula below to centring the digits alone.
  const double hw = s.hash ? font(digits).getTextSize("#", f.size(hsize), -1, &base).width / f.sx + hgap : 0;
  // Centres "#" and digits as one figure, then steps over the "#". With pw 60 and hw 30 the whole
  // starts 45 left of the centre and the digits 15 left of it. The maximum keeps the digits from
  // starting left of their region.
  double px = std::max(pl.x + 1, centre - (pw + hw) / 2 + hw);
  number(p, px, pl.y + pl.h - 4, psize, kYellow);
  if (s.hash) number("#", px - hw, pl.y + pl.h - 4, hsize, kYellow);
  label("小队排名", centre - 10.25 * lh, pl.y + 2, lh * 1.1, kWhite);

  // Runs after all the drawing so that text and ground are degraded alike.
  finish(f.img, v, rng);
  return f.img;
}

// Gives, in pixels of the whole frame, a box round each value render_summary draws, with its ink
// and its text: the triple, damage, survival time, revives, respawns, then placement. Sizes and
// baselines repeat those of render_summary and have to change with them.
std::vector<ValueBox> value_boxes(const Summary& s, const Variant& v) {
  const Rows rows = rows_of(s.trio);
  const double sx = v.content.width / 1920.0, sy = v.content.height / 1080.0;
  // Rounds both corners and takes the size from their difference, so each edge is rounded the way
  // Frame::at rounds a point. The result is cut to the frame.
  auto rect = [&](double x0, double y0, double x1, double y1) {
    cv::Rect r(v.content.x + int(std::lround(x0 * sx)), v.content.y + int(std::lround(y0 * sy)), 0, 0);
    r.width = v.content.x + int(std::lround(x1 * sx)) - r.x;
    r.height = v.content.y + int(std::lround(y1 * sy)) - r.y;
    return r & cv::Rect(0, 0, v.width, v.height);
  };
  // From a little left of the first figure to well past the last, from just above the figures
  // (below the label over them) to under their baseline.
  auto row = [&](const Row& r, Ink ink, const std::string& text) {
    // The same choice of size and the same baseline, 3 units above the region's bottom, as
    // value_row makes.
    const double size = value_size(s.trio) + (ink == Ink::White ? 0 : kColouredExtra), baseline = r.y + r.h - 3;
    // The width is a generous 0.9 of the size per character: "1234" at size 21 gets 75.6 units,
    // plus 6.
    return ValueBox{rect(r.x + 2 - 0.3 * size, baseline - 0.93 * size, r.x + 2 + 0.9 * size * double(text.size()) + 6,
                         baseline + 0.3 * size),
                    ink, text};
  };
  std::vector<ValueBox> out;
  out.push_back(row(rows.kda, Ink::Orange,
                    std::to_string(s.kills) + "/" + std::to_string(s.assists) + "/" + std::to_string(s.knockdowns)));
  out.push_back(row(rows.dmg, Ink::White, std::to_string(s.damage)));
  out.push_back(
      row(rows.srv, Ink::White, std::to_string(s.survival_seconds / 60) + ":" + two(s.survival_seconds % 60)));
  out.push_back(row(rows.rev, Ink::White, std::to_string(s.revives)));
  out.push_back(row(rows.rsp, Ink::White, std::to_string(s.respawns)));
  const Row& pl = rows.pl;
  const double baseline = pl.y + pl.h - 4;
  // Reaches 0.6 of the region's width past either side, leaving room for long figures. The text is
  // the number alone, even when the screen shows a "#" before it.
  out.push_back({rect(pl.x - 0.6 * pl.w, baseline - kPlacementSize, pl.x + 1.6 * pl.w, baseline + 0.3 * kPlacementSize),
                 Ink::Yellow, std::to_string(s.placement)});
  return out;
}

// Draws a lobby frame, one with no summary on it, from the same ground, faces and degradation as
// the summary.
cv::Mat render_lobby(const Variant& v, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Frame f = start(v, rng, cv::Scalar(70, 50, 30), cv::Scalar(40, 30, 20));
  const std::string cjk = cjk_font_path();
  std::uniform_int_distribution<int> pick(0, 3);
  draw_text(f.img, cjk, "大厅", f.at(90, 95), f.size(44), kWhite);
  draw_text(f.img, cjk, "开始游戏", f.at(1560, 990), f.size(40), kYellow);
  const char* lines[] = {"选择传奇", "每日挑战", "商店", "战斗通行证"};
  // Each line picks its own offset, so two lines can show the same entry.
  for (int i = 0; i < 4; ++i)
    draw_text(f.img, cjk, lines[(i + pick(rng)) % 4], f.at(90, 300 + 80 * i), f.size(30), kLabel);
  // A three-figure number from 100 to 999, in the first face whatever the variant's digit face is.
  draw_text(f.img, digit_font_path(0), std::to_string(100 + rng() % 900), f.at(1700, 80), f.size(28), kWhite, 3);
  finish(f.img, v, rng);
  return f.img;
}

// Draws an in-match frame. The portrait must be 8-bit with four channels in BGRA order; null or
// empty leaves the legend square dark. scale sizes the portrait against the square, and squads
// above 0 adds the counter plate.
cv::Mat render_in_match(const Variant& v, std::uint64_t seed, const cv::Mat* portrait, double scale, int squads) {
  std::mt19937_64 rng(seed);
  Frame f = start(v, rng, cv::Scalar(90, 110, 100), cv::Scalar(40, 70, 60));
  const std::string cjk = cjk_font_path();
  draw_text(f.img, cjk, "剩余小队", f.at(1650, 60), f.size(26), kWhite);
  draw_text(f.img, digit_font_path(0), std::to_string(1 + rng() % 20), f.at(1780, 62), f.size(30), kWhite, 3);
  // About half the seeds show the kill line. It takes a further draw when shown, so the noise seed
  // in finish depends on it.
  if (rng() % 2) draw_text(f.img, cjk, "击杀 " + std::to_string(rng() % 10), f.at(1650, 110), f.size(24), kLabel);
  // Takes nothing from rng, so the same seed with and without a counter gives the same picture
  // elsewhere.
  if (squads > 0) {
    // The counter's own dark plate, then the number left-aligned in it.
    cv::rectangle(f.img, cv::Rect(f.at(1574, 47), f.at(1621, 87)), cv::Scalar(28, 26, 24), cv::FILLED);
    draw_text(f.img, digit_font_path(0), std::to_string(squads), f.at(1579, 75), f.size(26), kWhite,
              std::max(2.0, 2 * f.sy));
  }
  // Health and shield bars.
  cv::rectangle(f.img, cv::Rect(f.at(220, 1000), f.at(520, 1012)), cv::Scalar(230, 230, 230), cv::FILLED);
  cv::rectangle(f.img, cv::Rect(f.at(220, 1016), f.at(480, 1026)), cv::Scalar(230, 120, 60), cv::FILLED);
  // The legend square: side 0.0583 of the shorter content side, at (0.0434, 0.8972).
  const cv::Rect& c = v.content;
  // On a 1080-pixel-high picture this is 62.96, so the square is 63 pixels; at 720p it is 42.
  double side = 0.0583 * std::min(c.width, c.height);
  cv::Rect sq(c.x + int(std::lround(0.0434 * c.width)), c.y + int(std::lround(0.8972 * c.height)),
              int(std::lround(side)), int(std::lround(side)));
  cv::rectangle(f.img, sq, cv::Scalar(30, 30, 30), cv::FILLED);
  if (portrait && !portrait->empty()) {
    // Scale 1.1 at 1080p makes the portrait 69 pixels, 0.9 makes it 57.
    int size = std::max(4, int(std::lround(side * scale)));
    cv::Mat scaled;
    cv::resize(*portrait, scaled, cv::Size(size, size), 0, 0, cv::INTER_AREA);
    // Centres the portrait on the square: at 69 pixels it starts 3 left of and above it, at 57 it
    // starts 3 inside.
    cv::Point o(sq.x + sq.width / 2 - size / 2, sq.y + sq.height / 2 - size / 2);
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) {
        cv::Point p(o.x + x, o.y + y);
        // A portrait larger than the square is cut at its edge; a smaller one leaves a dark rim.
        if (!sq.contains(p)) continue;
        const auto& s = scaled.at<cv::Vec4b>(y, x);
        auto& d = f.img.at<cv::Vec3b>(p);
        // Where the portrait is transparent the dark square shows through, as round its corners.
        double a = s[3] / 255.0;
        for (int k = 0; k < 3; ++k) d[k] = cv::saturate_cast<uchar>(s[k] * a + d[k] * (1 - a));
      }
  }
  finish(f.img, v, rng);
  return f.img;
}

// Returns the file's bytes in a string. The quality matters for ".jpg" alone; other formats ignore
// it.
std::string encode(const cv::Mat& bgr, const std::string& ext, int jpeg_quality) {
  std::vector<int> params;
  if (ext == ".jpg") params = {cv::IMWRITE_JPEG_QUALITY, jpeg_quality};
  // OpenCV takes a WebP quality above 100 as lossless.
  if (ext == ".webp") params = {cv::IMWRITE_WEBP_QUALITY, 101};
  std::vector<uchar> out;
  cv::imencode(ext, bgr, out, params);
  return std::string(out.begin(), out.end());
}

// Draws plausible values for one summary. The draws come in a fixed order, so adding or moving one
// changes every later value for a given seed. The "#" fields are left at their defaults for the
// caller to set.
Summary random_summary(std::mt19937_64& rng) {
  auto in = [&](std::uint32_t lo, std::uint32_t hi) {
    return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
  };
  Summary s;
  s.placement = in(1, 20);
  s.kills = in(0, 12);
  s.assists = in(0, 9);
  s.knockdowns = in(0, 15);
  // A coin toss first, so damage below 1000 is as common as damage above; one even range would
  // make it rare.
  s.damage = in(0, 1) ? in(0, 999) : in(1000, 4999);
  s.survival_seconds = in(30, 25 * 60);
  s.revives = in(0, 9);
  s.respawns = in(0, 4);
  // One screen in three has the three-player layout.
  s.trio = in(0, 2) == 0;
  return s;
}

// Each name has to match an entry of digit_fonts(), since sample_screen draws an unknown one in
// the first face.
const std::vector<std::string>& tuning_faces() {
  static const std::vector<std::string> faces = {
      "hud",         "liberation-sans",     "lato",      "roboto-condensed", "dejavu-sans",
      "nimbus-sans", "open-sans-condensed", "cantarell", "carlito",          "comfortaa",
      "bebas-neue",  "league-spartan"};
  return faces;
}

// Shares no face with tuning_faces(); a name added to both would end that separation.
const std::vector<std::string>& held_out_faces() {
  static const std::vector<std::string> faces = {"inter", "clear-sans", "go", "pt-sans-narrow", "dosis", "quicksand"};
  return faces;
}

// Chooses the values, frame and degradation of one screen from a seed and an index, without
// drawing it. faces must not be empty, since the index is taken modulo its size. The order of the
// draws is part of the result: a new one in the middle changes what follows it.
SampleScreen sample_screen(std::uint64_t seed, std::size_t index, const std::vector<std::string>& faces) {
  // Each screen has a generator of its own: a screen is the same whatever was drawn before it.
  std::mt19937_64 rng(seed * 0x9e3779b97f4a7c15ull + index);
  auto in = [&](std::uint32_t lo, std::uint32_t hi) {
    return std::uniform_int_distribution<std::uint32_t>(lo, hi)(rng);
  };
  auto real = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
  // 0, 1, one digit or two, in turn by chance.
  auto count = [&](std::uint32_t most) {
    switch (in(0, 3)) {
      case 0: return 0u;
      case 1: return 1u;
      case 2: return in(2, 9);
      // The upper limit has to be 10 or more, or the range would be reversed.
      default: return in(10, most);
    }
  };
  SampleScreen out;
  Summary& s = out.values;
  // Half the placements have one figure, although these are just 9 of the 20.
  s.placement = in(0, 1) ? in(1, 9) : in(10, 20);
  s.kills = count(30);
  s.assists = count(20);
  s.knockdowns = count(30);
  // Shorter figures get a fifth of the screens per length; 3 and 4 both fall to the default, so
  // four figures get two fifths.
  switch (in(0, 4)) {
    case 0: s.damage = in(0, 9); break;
    case 1: s.damage = in(10, 99); break;
    case 2: s.damage = in(100, 999); break;
    default: s.damage = in(1000, 9999); break;
  }
  // Two in three are below ten minutes, with one figure before the colon; the rest run from 10:00
  // to 35:00.
  s.survival_seconds = in(0, 2) ? in(0, 10 * 60 - 1) : in(10 * 60, 35 * 60);
  s.revives = count(15);
  s.respawns = count(12);
  s.trio = in(0, 2) == 0;
  s.hash = in(0, 4) == 0;
  s.hash_size = in(0, 1) ? 1.0 : 0.6;

  struct Frame {
    int w, h;
  };
  static const Frame kWide[] = {{1280, 720},  {1366, 768},  {1600, 900}, {1920, 1080},
                                {2560, 1440}, {3200, 1800}, {3840, 2160}};
  // All of these are 16:10, so they can carry letterboxes.
  static const Frame kTall[] = {{1280, 800}, {1440, 900}, {1680, 1050}, {1920, 1200}, {2560, 1600}};
  Variant& v = out.variant;
  bool bars = false;
  // Indices 3, 7, 11 and so on are 720p JPEGs of quality 70, so a fixed quarter of any long run
  // has the smallest frame here.
  if (index % 4 == 3) {
    v.width = 1280, v.height = 720;
    out.jpeg = 70;
  } else {
    const bool tall = in(0, 2) == 0;
    const Frame f = tall ? kTall[in(0, std::size(kTall) - 1)] : kWide[in(0, std::size(kWide) - 1)];
    v.width = f.w, v.height = f.h;
    // Only a tall frame makes this second draw, and it gets bars half the time.
    bars = tall && in(0, 1);
    // 0 stands for PNG, as draw_sample reads it.
    out.jpeg = in(0, 1) ? 0 : int(in(60, 95));
  }
  v.content = {0, 0, v.width, v.height};
  if (bars) {
    // 1920 × 1200 holds a picture 1080 high, with a bar of 60 above and below.
    const int h = v.width * 9 / 16;
    v.content = {0, (v.height - h) / 2, v.width, h};
  }
  // Faces take turns by index, so a run covers them evenly whatever the seed.
  auto face = digit_font_index(faces[index % faces.size()]);
  v.digit_font = face.value_or(0);
  v.noise = in(0, 2) ? real(0, 4) : 0;
  v.blur = in(0, 3) == 0 ? real(0.3, 0.8) : 0;
  v.gamma = in(0, 1) ? real(0.8, 1.25) : 1;
  // The seed render_summary later draws the ground and noise from, so the picture can be made
  // afterwards, and again, from this record alone.
  out.picture = rng();
  out.size = std::to_string(v.width) + "x" + std::to_string(v.height) + (bars ? " bars" : "");
  return out;
}

// Works from the record alone, so the same sample gives the same picture each time it is drawn.
std::string draw_sample(const SampleScreen& s) {
  return encode(render_summary(s.values, s.variant, s.picture), s.jpeg ? ".jpg" : ".png", s.jpeg);
}

// Sets the frame size and the content rectangle and leaves the variant's other fields at their
// defaults. An unknown size name gives 1920 × 1080. Without bars the content fills the frame, so a
// frame that is not 16:9 gets a stretched layout.
Variant variant_for(const std::string& size, bool bars) {
  Variant v;
  auto set = [&](int w, int h, cv::Rect c) {
    v.width = w;
    v.height = h;
    v.content = c;
  };
  if (size == "720p") set(1280, 720, {0, 0, 1280, 720});
  else if (size == "1440p") set(2560, 1440, {0, 0, 2560, 1440});
  else if (size == "4k") set(3840, 2160, {0, 0, 3840, 2160});
  else if (size == "16:10") set(1920, 1200, {0, 0, 1920, 1200});
  else if (size == "4:3") set(1600, 1200, {0, 0, 1600, 1200});
  else if (size == "21:9") set(2560, 1080, {0, 0, 2560, 1080});
  else set(1920, 1080, {0, 0, 1920, 1080});
  if (bars) {
    // The game's 16:9 picture centred in the frame: pillarboxes on wide frames, letterboxes on
    // tall ones; a 16:9 frame has none.
    double aspect = double(v.width) / v.height;
    // The margin of 0.01 lets 16:9 frames through despite rounding. 2560 × 1080 is about 2.37, so
    // its picture is 1920 wide with 320 either side.
    if (aspect > 16.0 / 9 + 0.01) {
      int w = v.height * 16 / 9;
      v.content = {(v.width - w) / 2, 0, w, v.height};
    } else if (aspect < 16.0 / 9 - 0.01) {
      // 1600 × 1200 gives a picture 900 high that starts 150 down.
      int h = v.width * 9 / 16;
      v.content = {0, (v.height - h) / 2, v.width, h};
    }
  }
  return v;
}

}  // namespace varo::tools::matchgen
