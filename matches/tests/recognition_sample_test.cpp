// 150 screens of the recognition bench's distribution (bench/recognize/recognition_rates, seed 1:
// every 13th of its 648, round and round), through the whole recognizer: every face, the held-out
// ones included, a quarter 1280 × 720 JPEGs of quality 70, the others any size, aspect, bars and
// encoding. A value read as
// another number fails, and so does a field read right on fewer screens than its floor. The
// floors come from the bench's figures and are raised as they rise, never lowered to pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "matches/recognize.hpp"
#include "tools/matchgen/screens.hpp"

namespace varo::matches::recognize {
namespace {

namespace mg = tools::matchgen;

constexpr std::size_t kScreens = 150;
constexpr std::uint64_t kSeed = 1;
const char* const kFields[] = {"placement", "kills",           "assists", "knockdowns",
                               "damage",    "survivalSeconds", "revives", "respawns"};
// Of the 150 screens, how many each field reads right at least, in the order above; and all
// eight together: what the bench's recognizer reads of them, less one screen.
constexpr int kFloor[] = {149, 144, 144, 144, 146, 146, 148, 149};
constexpr int kAllEightFloor = 139;

// Values every build so far reads as another number, kept in sight until a reader tells them
// apart: any other wrong value fails, and so does one of these read otherwise wrong. At 720p JPEG
// quality 70 the 3 of 8:34 smears into a 5 that the engine reads alone at four sizes, sure of it.
struct KnownWrong {
  std::size_t screen;
  const char* field;
  std::uint32_t reads;
};
const KnownWrong kKnownWrong[] = {{483, "survivalSeconds", 8 * 60 + 54}};

struct Outcome {
  std::string error;
  int field[8] = {};  // 1 right, 0 unread, -1 read as another number
  std::uint32_t got[8] = {};
};

Outcome judge(const mg::SampleScreen& s) {
  Outcome o;
  const std::string bytes = mg::draw_sample(s);
  auto img = image::decode_image(bytes);
  auto engine = img ? create_ocr_engine() : Result<OcrEngine>(fail(img.error()));
  // A limit a loaded machine cannot reach: the figures are judged here, not the machine's speed.
  auto ocr = engine ? run_ocr(*engine, *img, std::chrono::minutes(2)) : Result<OcrText>(fail(engine.error()));
  auto r = ocr ? recognize_decoded(bytes, *img, *ocr) : Result<MatchRecognitionResult>(fail(ocr.error()));
  if (!r) {
    o.error = r.error();
    return o;
  }
  const std::optional<std::uint32_t> got[] = {r->placement,        r->kills,   r->assists, r->knockdowns, r->damage,
                                              r->survival_seconds, r->revives, r->respawns};
  const mg::Summary& w = s.values;
  const std::uint32_t want[] = {w.placement,        w.kills,   w.assists, w.knockdowns, w.damage,
                                w.survival_seconds, w.revives, w.respawns};
  for (std::size_t f = 0; f < std::size(kFields); ++f) {
    o.field[f] = !got[f] ? 0 : *got[f] == want[f] ? 1 : -1;
    o.got[f] = got[f].value_or(0);
  }
  return o;
}

TEST(RecognitionSample, NoValueReadWrongAndEveryFieldAboveItsFloor) {
  std::vector<std::string> faces = mg::tuning_faces();
  for (const auto& f : mg::held_out_faces()) faces.push_back(f);
  for (const auto& f : faces) {
    auto index = mg::digit_font_index(f);
    ASSERT_TRUE(index && std::filesystem::exists(mg::digit_font_path(*index))) << f << " (scripts/setup installs it)";
  }
  std::vector<mg::SampleScreen> screens;
  std::vector<std::size_t> index;
  for (std::size_t i = 0; i < kScreens; ++i) index.push_back(i * 13 % 648);
  for (std::size_t i : index) screens.push_back(mg::sample_screen(kSeed, i, faces));
  std::vector<Outcome> out(screens.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < 4; ++t)
    pool.emplace_back([&] {
      for (std::size_t i; (i = next++) < screens.size();) out[i] = judge(screens[i]);
    });
  for (auto& t : pool) t.join();

  int right[8] = {}, all_eight = 0;
  for (std::size_t i = 0; i < screens.size(); ++i) {
    const std::string name = "screen " + std::to_string(index[i]) + " (" + faces[index[i] % faces.size()] + " " +
                             screens[i].size + (screens[i].jpeg ? " JPEG " + std::to_string(screens[i].jpeg) : " PNG") +
                             ")";
    EXPECT_TRUE(out[i].error.empty()) << name << ": " << out[i].error;
    bool all = out[i].error.empty();
    for (std::size_t f = 0; f < std::size(kFields); ++f) {
      const bool known = std::any_of(std::begin(kKnownWrong), std::end(kKnownWrong), [&](const KnownWrong& k) {
        return k.screen == index[i] && std::string(k.field) == kFields[f] && k.reads == out[i].got[f];
      });
      if (known && out[i].field[f] == -1)
        std::printf("%s: %s still read as %u\n", name.c_str(), kFields[f], out[i].got[f]);
      else EXPECT_NE(out[i].field[f], -1) << name << ": " << kFields[f] << " read as " << out[i].got[f];
      right[f] += out[i].field[f] == 1;
      all = all && out[i].field[f] == 1;
    }
    all_eight += all;
  }
  std::string figures;
  for (int r : right) figures += " " + std::to_string(r);
  std::printf("read right of %zu:%s; all eight %d\n", kScreens, figures.c_str(), all_eight);
  for (std::size_t f = 0; f < std::size(kFields); ++f) EXPECT_GE(right[f], kFloor[f]) << kFields[f];
  EXPECT_GE(all_eight, kAllEightFloor);
}

}  // namespace
}  // namespace varo::matches::recognize
