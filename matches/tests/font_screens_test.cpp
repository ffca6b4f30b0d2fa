// Summary screens whose figures are drawn in several bold sans faces, through the whole
// recognizer (OCR included): the game's digits are no font the templates were cut from, and a face
// that breaks must show here. A figure may be left unread (its note tells the user); a figure read
// as another number never passes. The set is fixed: fixed values, sizes and seeds per face.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "matches/recognize.hpp"
#include "tools/matchgen/screens.hpp"

namespace varo::matches::recognize {
namespace {

namespace mg = tools::matchgen;

struct Face {
  const char* font;
  // Of the eight screens of the face, how many each field reads right at least: placement, kills,
  // assists, knockdowns, damage, survival time, revives, respawns. Figures the templates leave
  // undecided in the other faces are the second reader's.
  int floor[8];
};

// roboto-condensed is kept out of every step that shapes the reading: the check face.
const Face kFaces[] = {
    {"hud", {8, 8, 8, 8, 8, 8, 8, 8}},
    {"liberation-sans", {8, 8, 8, 8, 8, 8, 8, 8}},
    {"lato", {8, 8, 8, 8, 8, 8, 8, 8}},
    {"roboto-condensed", {8, 8, 8, 8, 8, 8, 8, 8}},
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

TEST(FontScreens, NoFigureReadWrongAndEachFaceAboveItsFloor) {
  const char* fields[] = {"placement", "kills", "assists", "knockdowns", "damage", "survivalSeconds", "revives", "respawns"};
  for (const Face& face : kFaces) {
    auto index = mg::digit_font_index(face.font);
    ASSERT_TRUE(index) << face.font;
    ASSERT_TRUE(std::filesystem::exists(mg::digit_font_path(*index))) << mg::digit_font_path(*index) << " (scripts/setup installs it)";
    std::map<std::string, int> right;
    for (std::size_t i = 0; i < std::size(kScreens); ++i) {
      const Screen& s = kScreens[i];
      mg::Variant v = mg::variant_for(s.size, s.bars);
      v.digit_font = *index;
      v.noise = i % 3 == 1 ? 3 : 0;
      const std::string bytes = mg::encode(mg::render_summary(s.values, v, 100 + i), s.jpeg ? ".jpg" : ".png", 60);
      auto r = recognise(bytes);
      ASSERT_TRUE(r) << face.font << " screen " << i << ": " << r.error();
      const mg::Summary& w = s.values;
      const std::optional<std::uint32_t> got[] = {r->placement, r->kills,  r->assists, r->knockdowns,
                                                  r->damage,    r->survival_seconds, r->revives, r->respawns};
      const std::uint32_t want[] = {w.placement, w.kills, w.assists, w.knockdowns, w.damage, w.survival_seconds, w.revives, w.respawns};
      for (std::size_t f = 0; f < std::size(fields); ++f) {
        if (!got[f]) continue;
        EXPECT_EQ(*got[f], want[f]) << face.font << " screen " << i << " " << fields[f] << " read as another number";
        right[fields[f]] += *got[f] == want[f];
      }
    }
    std::string figures;
    for (const char* f : fields) figures += " " + std::to_string(right[f]);
    std::printf("%s: read right of %zu:%s\n", face.font, std::size(kScreens), figures.c_str());
    for (std::size_t f = 0; f < std::size(fields); ++f) EXPECT_GE(right[fields[f]], face.floor[f]) << face.font << " " << fields[f];
  }
}

}  // namespace
}  // namespace varo::matches::recognize
