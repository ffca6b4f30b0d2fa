// Summary screens whose figures are drawn in several bold sans faces, through the whole
// recognizer (OCR included): the game's digits are no font the templates were cut from, and a face
// that breaks must show here. A figure may be left unread (its note tells the user); a figure read
// as another number never passes. The set is fixed: fixed values, sizes and seeds per face.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "matches/recognize.hpp"
#include "tools/matchgen/screens.hpp"

namespace varo::matches::recognize {
namespace {

namespace mg = tools::matchgen;

struct Face {
  const char* font;
  // Of the fixed screens of the face, how many each field reads right at least: placement, kills,
  // assists, knockdowns, damage, survival time, revives, respawns. Figures the templates leave
  // undecided in the other faces are the second reader's.
  int floor[8];
};

// roboto-condensed is kept out of every step that shapes the reading: the check face. The second
// reader takes a figure only when no size of it reads otherwise: one damage of roboto-condensed,
// which two sizes read right and a third not, stays unread.
const Face kFaces[] = {
    {"hud", {8, 8, 8, 8, 8, 8, 8, 8}},
    {"liberation-sans", {8, 8, 8, 8, 8, 8, 8, 8}},
    {"lato", {8, 8, 8, 8, 8, 8, 8, 8}},
    {"roboto-condensed", {8, 8, 8, 8, 7, 8, 8, 8}},
};

struct Screen {
  mg::Summary values;
  const char* size;
  bool bars, jpeg;
};

// Placements from 10 to 19 first: the two-digit numbers whose leading 1 other faces draw without
// a foot.
const Screen kScreens[] = {
    {{17, 5, 3, 12, 1234, 12 * 60 + 34, 2, 1, false}, "1080p", false, false},
    {{14, 0, 9, 1, 847, 3 * 60 + 5, 0, 0, true}, "720p", false, true},
    {{18, 11, 1, 14, 3096, 21 * 60 + 47, 1, 3, false}, "1440p", false, false},
    {{11, 7, 7, 7, 1111, 10 * 60 + 1, 1, 1, false}, "16:10", true, true},
    {{3, 2, 6, 0, 560, 8 * 60 + 20, 4, 2, false}, "21:9", true, false},
    {{1, 9, 4, 10, 4980, 24 * 60 + 59, 9, 4, true}, "1080p", false, true},
    {{20, 1, 0, 2, 96, 58, 0, 1, false}, "4k", false, false},
    {{6, 4, 8, 5, 2718, 16 * 60 + 40, 3, 0, false}, "720p", false, false},
};

// The screens a capture most often gives, in every face of the set, the faces above and four more
// bold sans faces: 720p saved as JPEG of quality 70 to 90, and 16:10 and 4:3 frames with bars
// round the game's picture. Here only a wrong figure fails; how many are read is the floors' part
// above and match-accuracy's.
struct Capture {
  const char* size;
  bool bars;
  int jpeg;  // quality; 0 is PNG
  std::uint64_t seed;
  mg::Summary values;
};
const char* const kCaptureFaces[] = {"hud",         "liberation-sans", "lato",      "roboto-condensed",
                                     "dejavu-sans", "nimbus-sans",     "open-sans", "open-sans-condensed"};
const Capture kCaptures[] = {
    {"720p", false, 70, 1, {13, 2, 4, 9, 1780, 9 * 60 + 12, 2, 0, false, true}},
    {"720p", false, 80, 2, {9, 8, 0, 11, 642, 17 * 60 + 3, 5, 2, true}},
    {"720p", false, 90, 3, {19, 10, 6, 3, 3091, 5 * 60 + 48, 0, 1, false, true, 0.6}},
    {"16:10", true, 80, 4, {2, 4, 7, 6, 2450, 22 * 60 + 19, 1, 3, false}},
    {"4:3", true, 0, 5, {12, 6, 1, 8, 905, 14 * 60 + 27, 3, 0, true, true}},
    {"4:3", true, 85, 6, {5, 12, 9, 15, 4012, 1 * 60 + 59, 7, 4, false}},
};

// Screens drawn exactly as match-accuracy draws its first screen of a face (its generator seeded
// with `seed` for the values and the picture): ones an earlier recognizer read a figure of wrong.
struct Drawn {
  const char* font;
  std::uint64_t seed;
  const char* size;
  int jpeg;
  double blur;
};
const Drawn kDrawn[] = {
    // 720p, JPEG 70, a condensed bold sans: the second reader took kills 6 for 0 where the
    // templates decided no glyph of the number, two sizes of the engine reading the same.
    {"open-sans-condensed", 13 * 1000003 + 13, "720p", 70, 0.6},
};

Result<MatchRecognitionResult> recognise(const std::string& bytes) {
  auto img = image::decode_image(bytes);
  if (!img) return fail(img.error());
  auto engine = create_ocr_engine();
  if (!engine) return fail(engine.error());
  // A limit a loaded machine cannot reach: the figures are judged here, not the machine's speed.
  auto ocr = run_ocr(*engine, *img, std::chrono::minutes(2));
  if (!ocr) return fail(ocr.error());
  return recognize_decoded(bytes, *img, *ocr);
}

const char* const kFields[] = {"placement", "kills",           "assists", "knockdowns",
                               "damage",    "survivalSeconds", "revives", "respawns"};

// Each field read right (1), unread (0) or read as another number (-1).
struct Outcome {
  std::string error;
  int field[8] = {};
};
Outcome judge(const std::string& bytes, const mg::Summary& w) {
  Outcome o;
  auto r = recognise(bytes);
  if (!r) {
    o.error = r.error();
    return o;
  }
  const std::optional<std::uint32_t> got[] = {r->placement,        r->kills,   r->assists, r->knockdowns, r->damage,
                                              r->survival_seconds, r->revives, r->respawns};
  const std::uint32_t want[] = {w.placement,        w.kills,   w.assists, w.knockdowns, w.damage,
                                w.survival_seconds, w.revives, w.respawns};
  for (std::size_t f = 0; f < std::size(kFields); ++f) o.field[f] = !got[f] ? 0 : *got[f] == want[f] ? 1 : -1;
  return o;
}

// Runs `jobs` on four threads (each with its own engines) and returns their outcomes in order.
std::vector<Outcome> run_all(const std::vector<std::function<Outcome()>>& jobs) {
  std::vector<Outcome> out(jobs.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (int i = 0; i < 4; ++i)
    pool.emplace_back([&] {
      for (std::size_t j; (j = next++) < jobs.size();) out[j] = jobs[j]();
    });
  for (auto& t : pool) t.join();
  return out;
}

int font_index(const char* font) {
  auto index = mg::digit_font_index(font);
  EXPECT_TRUE(index) << font;
  EXPECT_TRUE(index && std::filesystem::exists(mg::digit_font_path(*index))) << font << " (scripts/setup installs it)";
  return index.value_or(0);
}

std::string draw_screen(const char* font, std::size_t i) {
  const Screen& s = kScreens[i];
  mg::Variant v = mg::variant_for(s.size, s.bars);
  v.digit_font = font_index(font);
  v.noise = i % 3 == 1 ? 3 : 0;
  return mg::encode(mg::render_summary(s.values, v, 100 + i), s.jpeg ? ".jpg" : ".png", 60);
}

// The threads of the test take the screens in no fixed order: a screen must neither be drawn nor
// be read differently for what its thread drew or read before it. Both screens are noisy, so a
// noise generator that carries over from one screen to the next shows.
TEST(FontScreens, ScreenIsDrawnAndReadTheSameWhateverCameBefore) {
  const std::string first = draw_screen("roboto-condensed", 1);
  const std::string other = draw_screen("lato", 4);
  const std::string again = draw_screen("roboto-condensed", 1);
  ASSERT_EQ(first.size(), again.size());
  EXPECT_TRUE(first == again) << "the same screen drawn after another differs";
  ASSERT_NE(first, other);

  const Outcome alone = judge(first, kScreens[1].values);
  ASSERT_TRUE(alone.error.empty()) << alone.error;
  const Outcome between = judge(other, kScreens[4].values);
  ASSERT_TRUE(between.error.empty()) << between.error;
  const Outcome after = judge(first, kScreens[1].values);
  ASSERT_TRUE(after.error.empty()) << after.error;
  for (std::size_t f = 0; f < std::size(kFields); ++f)
    EXPECT_EQ(alone.field[f], after.field[f]) << kFields[f] << " read otherwise after another screen";
}

TEST(FontScreens, NoFigureReadWrongAndEachFaceAboveItsFloor) {
  std::vector<std::function<Outcome()>> jobs;
  for (const Face& face : kFaces) {
    font_index(face.font);
    for (std::size_t i = 0; i < std::size(kScreens); ++i)
      jobs.push_back([&face, i] { return judge(draw_screen(face.font, i), kScreens[i].values); });
  }
  const auto outcomes = run_all(jobs);
  for (std::size_t k = 0; k < std::size(kFaces); ++k) {
    const Face& face = kFaces[k];
    int right[8] = {};
    for (std::size_t i = 0; i < std::size(kScreens); ++i) {
      const Outcome& o = outcomes[k * std::size(kScreens) + i];
      ASSERT_TRUE(o.error.empty()) << face.font << " screen " << i << ": " << o.error;
      for (std::size_t f = 0; f < std::size(kFields); ++f) {
        EXPECT_NE(o.field[f], -1) << face.font << " screen " << i << " " << kFields[f] << " read as another number";
        right[f] += o.field[f] == 1;
      }
    }
    std::string figures;
    for (int r : right) figures += " " + std::to_string(r);
    std::printf("%s: read right of %zu:%s\n", face.font, std::size(kScreens), figures.c_str());
    for (std::size_t f = 0; f < std::size(kFields); ++f)
      EXPECT_GE(right[f], face.floor[f]) << face.font << " " << kFields[f];
  }
}

TEST(FontScreens, CapturedSizesInEveryFaceReadNoFigureWrong) {
  std::vector<std::function<Outcome()>> jobs;
  std::vector<std::string> names;
  for (const char* font : kCaptureFaces) {
    const int index = font_index(font);
    for (const Capture& c : kCaptures) {
      names.push_back(std::string(font) + " " + c.size + (c.bars ? " with bars" : "") +
                      (c.jpeg ? " JPEG " + std::to_string(c.jpeg) : " PNG"));
      jobs.push_back([index, &c] {
        mg::Variant v = mg::variant_for(c.size, c.bars);
        v.digit_font = index;
        v.noise = c.seed % 2 ? 2 : 0;
        return judge(mg::encode(mg::render_summary(c.values, v, c.seed), c.jpeg ? ".jpg" : ".png", c.jpeg), c.values);
      });
    }
  }
  for (const Drawn& d : kDrawn) {
    const int index = font_index(d.font);
    names.push_back(std::string(d.font) + " " + d.size + " JPEG " + std::to_string(d.jpeg) + " drawn with seed " +
                    std::to_string(d.seed));
    jobs.push_back([index, &d] {
      std::mt19937_64 rng(d.seed);
      const mg::Summary s = mg::random_summary(rng);
      mg::Variant v = mg::variant_for(d.size, false);
      v.digit_font = index;
      v.blur = d.blur;
      return judge(mg::encode(mg::render_summary(s, v, rng()), ".jpg", d.jpeg), s);
    });
  }
  const auto outcomes = run_all(jobs);
  int read = 0, figures = 0;
  for (std::size_t j = 0; j < outcomes.size(); ++j) {
    ASSERT_TRUE(outcomes[j].error.empty()) << names[j] << ": " << outcomes[j].error;
    for (std::size_t f = 0; f < std::size(kFields); ++f) {
      EXPECT_NE(outcomes[j].field[f], -1) << names[j] << ": " << kFields[f] << " read as another number";
      read += outcomes[j].field[f] == 1;
      ++figures;
    }
  }
  std::printf("captured sizes: %d of %d figures read right\n", read, figures);
}

}  // namespace
}  // namespace varo::matches::recognize
