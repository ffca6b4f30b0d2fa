#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "matches/recognize.hpp"
#include "matches/tests/synthetic.hpp"

namespace varo::matches::recognize {
namespace {

using matches::testing::draw;
using matches::testing::synthetic_templates;

TEST(ReadPlacement, Table) {
  auto t = synthetic_templates();
  struct Case {
    std::string text;
    std::optional<std::uint32_t> placement;
  } cases[] = {{"7", 7},
               {".7", 7},
               {"20", 20},
               {"21", std::nullopt},
               {"0", std::nullopt},
               {"123", std::nullopt},
               // A glyph of the digits' size that no digit fits leaves the placement unread,
               // wherever it stands: the digits beside it would be a shorter, wrong number.
               {"|7", std::nullopt},
               {"7|", std::nullopt},
               {"7|3", std::nullopt},
               {".17", 17},
               {"", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(read_placement(t, draw(c.text)), c.placement) << c.text;
}

TEST(ReadPlacement, AnUnknownLeadingDigitNeverShortensTheNumber) {
  // Templates whose "1" does not fit the screen's "1" (another font): 17, 14 and 18 are left
  // unread, never taken for 7, 4 and 8.
  auto t = synthetic_templates();
  t.digits["1"] = {};
  for (const char* text : {"17", "14", "18", "11"}) EXPECT_EQ(read_placement(t, draw(text)), std::nullopt) << text;
  EXPECT_EQ(read_placement(t, draw("7")), 7u);
}

TEST(ReadPlacement, AHashBeforeTheDigitsIsSkipped) {
  // Before the first digit: a "#" the screen takes for noise, or one as tall as the digits, wider
  // than any of them and of its shape, is no part of the number. One narrower than a digit may be
  // a digit no template fits, and after a digit it is part of the number: both void it.
  auto t = synthetic_templates();
  struct Case {
    std::string text;
    std::optional<std::uint32_t> placement;
  } cases[] = {{"#7", 7},
               {"#17", 17},
               {"#20", 20},
               {"s7", 7},
               {"s17", 17},
               {".#7", 7},
               {"n7", std::nullopt},
               {"7#", std::nullopt},
               {"1#7", std::nullopt},
               {"#", std::nullopt},
               {"#21", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(read_placement(t, draw(c.text)), c.placement) << c.text;
}

TEST(ReadPlacement, ABarAsTallAsTheDigitsIsOneOfThem) {
  // The screen takes the "!" for a stroke; as tall as the 7 beside it, it is the 1 of a 17 in a
  // narrow face, and leaving it out would read 7.
  auto t = synthetic_templates();
  EXPECT_EQ(read_placement(t, draw("!7")), std::nullopt);
  EXPECT_EQ(read_placement(t, draw("7!")), std::nullopt);
  EXPECT_EQ(read_placement(t, draw(".7")), 7u);
}

// A mask as the picture it came from: its ink light on the summary's dark ground.
image::DecodedImage picture_of(const image::BinaryMask& m) {
  image::DecodedImage img;
  img.width = m.width;
  img.height = m.height;
  img.content = {0, 0, m.width, m.height};
  for (auto p : m.pixels) img.pixels.insert(img.pixels.end(), 3, p ? std::uint8_t(235) : std::uint8_t(30));
  return img;
}

TEST(ReadBoxDigits, AGlyphAsTallAsTheDigitsIsNeverLeftOut) {
  auto t = synthetic_templates();
  struct Case {
    std::string text;
    bool separator_mode;
    std::optional<std::string> digits;
  } cases[] = {
      {"2!!", false, std::nullopt},                       // 211 in a narrow face, never 2
      {"!7", false, std::nullopt},   {"2.", false, "2"},  // a speck stays out
      {"2!:34", true, std::nullopt},                      // 21:34, never 2:34
      {"12:34", true, "1234"},                            // the colon is dropped, as always
  };
  for (const auto& c : cases) {
    const auto img = picture_of(draw(c.text));
    auto got = read_box_digits(t, img, {0, 0, img.width, img.height}, image::BinarizeRule::Brightness,
                               c.separator_mode ? 1 : 2, c.separator_mode);
    EXPECT_EQ(got ? std::optional<std::string>(got->text) : std::nullopt, c.digits) << c.text;
  }
}

TEST(ReadTriple, Table) {
  auto t = synthetic_templates();
  struct Case {
    std::string text;
    bool read;
  } cases[] = {{"5/3/12", true}, {"5/3", false},     {"/5/3/1", false},  {"5/3/", false},           {"5//3", false},
               {"", false},      {"5/3/1|2", false}, {"5/3/1/2", false}, {"99999999999/1/1", false}};
  for (const auto& c : cases) {
    auto r = read_triple(t, draw(c.text));
    EXPECT_EQ(r.has_value(), c.read) << c.text;
  }
  auto r = read_triple(t, draw("5/3/12"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->kills, 5u);
  EXPECT_EQ(r->assists, 3u);
  EXPECT_EQ(r->knockdowns, 12u);
}

TEST(SurvivalTime, Table) {
  struct Case {
    std::string digits;
    std::optional<std::uint32_t> seconds;
  } cases[] = {{"1234", 754},           {"934", 574}, {"960", std::nullopt}, {"12", std::nullopt},
               {"12345", std::nullopt}, {"0059", 59}};
  for (const auto& c : cases) EXPECT_EQ(survival_from_digits(c.digits), c.seconds) << c.digits;
}

OcrTextLine line(std::string text, std::vector<WordBox> words) { return {std::move(text), std::move(words)}; }
struct Word {
  const char* text;
  double x, y, w, h;
};
// A line with its own box and its words' texts, as the engine's word level gives them.
OcrTextLine boxed(std::string text, WordBox box, std::vector<Word> words) {
  OcrTextLine l{std::move(text), {}, box};
  for (const auto& w : words) l.words.push_back({w.x, w.y, w.w, w.h, w.text});
  return l;
}

TEST(FindLabelValueBox, Table) {
  const std::string_view damage[] = {"造成伤害"};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<OcrTextLine> lines;
    std::optional<image::PixelRect> box;
  } cases[] = {
      // Blanks between the characters still match; the box sits under the label.
      {{line("造 成 伤 害", {{900, 100, 40, 20}, {940, 100, 40, 20}})}, image::PixelRect{893, 122, 1004, 171}},
      {{line("造成伤害", {})}, std::nullopt},                                 // no word boxes
      {{line("造成伤害：", {{900, 100, 80, 20}})}, std::nullopt},             // not equal
      {{line("造成伤害", {{960 - 211.3 - 40, 100, 80, 20}})}, std::nullopt},  // centre past 0.11 W
      {{line("造成伤害", {{960 - 211.1 - 40, 100, 80, 20}})}, image::PixelRect{702, 122, 813, 171}},
      {{line("造成伤害", {{900, 100, 80, 20}, {nan, nan, nan, nan}})}, image::PixelRect{893, 122, 1004, 171}},
      // Nearest to the centre wins.
      {{line("造成伤害", {{1000, 300, 80, 20}}), line("造成伤害", {{920, 100, 80, 20}})},
       image::PixelRect{913, 122, 1024, 171}},
      // At the bottom edge the value would start outside the picture: as if not found.
      {{line("造成伤害", {{900, 1070, 80, 20}})}, std::nullopt},
      // The engine's word level: a label sharing its line with another text is found by its own
      // words, horizontally theirs, vertically within the line's tight box (a CJK word's box runs
      // twice the text's height).
      {{boxed("造成伤害 生存时间", {900, 100, 300, 20},
              {{"造成", 900, 90, 40, 40}, {"伤害", 940, 100, 40, 20}, {"生存时间", 1100, 100, 100, 20}})},
       image::PixelRect{893, 122, 1004, 171}},
      {{boxed("小队 造成伤害：", {900, 100, 160, 20},
              {{"小队", 900, 100, 40, 20}, {"造成伤害", 960, 100, 80, 20}, {"：", 1040, 100, 20, 20}})},
       std::nullopt},  // the colon makes it another label
      {{boxed("生存时间 造成", {900, 100, 160, 20}, {{"生存时间", 900, 100, 80, 20}, {"造成", 980, 100, 40, 20}})},
       std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(find_label_value_box(cases[i].lines, damage, 1920, 1080), cases[i].box) << i;
}

TEST(PlacementLabelBox, Table) {
  std::vector<OcrTextLine> lines{line("小队 排名", {{1000, 200, 30, 20}, {1030, 200, 30, 24}})};
  EXPECT_EQ(placement_label_box(lines, 1920, 1080), (image::PixelRect{1216, 170, 1276, 278}));
  // A 16:10 picture drawn without bars is a tenth narrower for its height: the placement stands
  // that much nearer its label, and the box a tenth of the way nearer with it.
  EXPECT_EQ(placement_label_box(lines, 1920, 1200, 0.9), (image::PixelRect{1194, 170, 1248, 278}));
  // A full-width colon after the label: no match.
  EXPECT_FALSE(placement_label_box(std::vector{line("小队排名：", {{1000, 200, 30, 20}})}, 1920, 1080).has_value());
  EXPECT_FALSE(placement_label_box(std::vector{boxed("小队排名 ：", {1000, 200, 80, 24},
                                                     {{"小队排名", 1000, 200, 60, 24}, {"：", 1060, 200, 20, 24}})},
                                   1920, 1080)
                   .has_value());
  // The label and the placement beside it on one line: the label's own words place the box.
  std::vector<OcrTextLine> shared{
      boxed("小队排名 17", {1000, 200, 400, 24},
            {{"小队", 1000, 190, 30, 44}, {"排名", 1030, 200, 30, 24}, {"17", 1350, 204, 50, 20}})};
  EXPECT_EQ(placement_label_box(shared, 1920, 1080), (image::PixelRect{1216, 170, 1276, 278}));
  // Near the right edge the box is empty, and reads nothing.
  auto edge = placement_label_box(std::vector{line("小队排名", {{1900, 200, 10, 20}})}, 1920, 1080);
  ASSERT_TRUE(edge.has_value());
  EXPECT_EQ(edge->x0, edge->x1);
  auto t = synthetic_templates();
  image::DecodedImage img;
  img.width = 1920;
  img.height = 1080;
  img.pixels.assign(1920 * 1080 * 3, 255);
  EXPECT_FALSE(read_placement(t, image::binarize(img, *edge, image::BinarizeRule::Yellow)).has_value());
}

TEST(CandidatesJson, NonFiniteIsNull) {
  auto j = candidates_json(
      {{"7", 0.5f, std::numeric_limits<float>::quiet_NaN()}, {"", std::numeric_limits<float>::infinity(), 0.25f}});
  EXPECT_EQ(j.dump(), "[[\"7\",0.5,null],[\"\",null,0.25]]");
  EXPECT_EQ(rect_json({1, 2, 3, 4}).dump(), "[1,2,3,4]");
}

TEST(ResultJson, KeysSortedUnreadNull) {
  MatchRecognitionResult r;
  r.fingerprint = std::string(32, 'a');
  r.placement = 3;
  r.notes = {"伤害未读出"};
  std::string s = result_json(r).dump();
  EXPECT_EQ(
      s,
      "{\"assists\":null,\"damage\":null,\"fingerprint\":\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\"kills\":null,\"knockdowns\":null,"
      "\"legend\":null,\"notes\":[\"伤害未读出\"],\"placement\":3,\"respawns\":null,\"revives\":null,\"survivalSeconds\":null,"
      "\"timeline\":{\"events\":[],\"mode\":null,\"notes\":[]}}");
}

TEST(RecognizeDecoded, SummaryTestAndNotes) {
  image::DecodedImage img;
  img.width = 1920;
  img.height = 1080;
  img.pixels.assign(1920 * 1080 * 3, 30);
  img.content = {0, 0, 1920, 1080};
  struct Case {
    std::string text;
    bool summary;
  } cases[] = {{"小队排名 第3名", false},
               {"击杀", false},
               {"小队 排名\n击 杀", true},
               {"全军覆没 伤害", true},
               {"捍卫者 生存", true}};
  for (const auto& c : cases) {
    auto r = recognize_decoded("bytes", img, OcrText{c.text, {}});
    ASSERT_EQ(r.has_value(), c.summary) << c.text;
    if (!r) {
      EXPECT_EQ(r.error(), kNotSummary);
      continue;
    }
    // Nothing readable: all six notes, in order; the fingerprint is of the bytes.
    EXPECT_EQ(r->notes, (std::vector<std::string>{"名次未读出", "击杀/助攻/击倒未完整读出", "伤害未读出",
                                                  "生存时间未读出", "急救次数未读出", "重生次数未读出"}));
    EXPECT_EQ(r->fingerprint, "277089d91c0bdf4f2e6862ba7e4a0760");
  }
}

TEST(LayoutBox, FollowsThePictureBetweenBars) {
  image::DecodedImage img;
  img.width = 2560;
  img.height = 1080;
  img.content = {320, 0, 1920, 1080};
  auto box = layout_box(img, default_layout().damage);
  EXPECT_EQ(box, (image::PixelRect{320 + 763, 503, 320 + 812, 525}));
}

}  // namespace
}  // namespace varo::matches::recognize

namespace varo::matches::recognize {
namespace {

// Three lines of light text on a dark 720p ground.
image::DecodedImage text_picture() {
  image::DecodedImage img;
  img.width = 1280;
  img.height = 720;
  cv::Mat bgr(720, 1280, CV_8UC3, cv::Scalar(30, 30, 30));
  for (int row = 0; row < 3; ++row)
    cv::putText(bgr, "SQUAD 12 DAMAGE 1234 TIME 12:34", cv::Point(40, 50 + row * 55), cv::FONT_HERSHEY_SIMPLEX, 1.2,
                cv::Scalar(230, 230, 230), 2);
  img.pixels.assign(bgr.data, bgr.data + bgr.total() * 3);
  img.content = {0, 0, 1280, 720};
  return img;
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

std::chrono::nanoseconds thread_cpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

bool pin_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set) == 0;
}

TEST(RunOcr, PastItsDeadlineIsATimeOut) {
  auto engine = create_ocr_engine();
  ASSERT_TRUE(engine.has_value()) << engine.error();
  auto late = run_ocr(*engine, text_picture(), std::chrono::milliseconds(1));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), "Tesseract 超过 5 秒未完成");
}

// The engine's library starts a team of OpenMP threads on its first parallel region unless told
// otherwise; the team outlives the read, so it shows in the process's thread count.
TEST(RunOcr, ReadsOnTheCallingThreadAlone) {
  const auto img = text_picture();
  std::size_t before = 0, after = 0;
  std::string failure;
  std::chrono::nanoseconds used{};
  std::thread reader([&] {
    auto engine = create_ocr_engine();
    if (!engine) return void(failure = engine.error());
    before = thread_count();
    const auto t0 = thread_cpu();
    auto r = run_ocr(*engine, img, std::chrono::minutes(2));
    used = thread_cpu() - t0;
    after = thread_count();
    if (!r) failure = r.error();
  });
  reader.join();
  ASSERT_EQ(failure, "");
  EXPECT_GT(used.count(), 0);
  EXPECT_EQ(after, before);
}

// A readable picture on a core shared with busy threads takes several times its own CPU time in
// wall time; the limit counts the engine's work, so it still reads.
TEST(RunOcr, ABusyCoreDoesNotTimeTheReadOut) {
  const auto img = text_picture();
  cpu_set_t mine;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &mine)) ++cpu;
  ASSERT_LT(cpu, CPU_SETSIZE);

  std::string failure;
  std::chrono::nanoseconds limit{}, wall{};
  std::atomic<bool> stop{false};
  std::atomic<int> spinning{0};
  std::vector<std::thread> busy;
  std::thread reader([&] {
    if (!pin_to(cpu)) return void(failure = "cannot pin the reader");
    auto engine = create_ocr_engine();
    if (!engine) return void(failure = engine.error());
    auto t0 = thread_cpu();
    if (auto r = run_ocr(*engine, img, std::chrono::minutes(2)); !r) return void(failure = r.error());
    limit = std::max<std::chrono::nanoseconds>(3 * (thread_cpu() - t0), std::chrono::milliseconds(50));
    constexpr int kBusy = 6;
    for (int i = 0; i < kBusy; ++i)
      busy.emplace_back([&] {
        pin_to(cpu);
        spinning.fetch_add(1);
        while (!stop.load(std::memory_order_relaxed)) {
        }
      });
    while (spinning.load() < kBusy) std::this_thread::yield();
    const auto w0 = std::chrono::steady_clock::now();
    auto r = run_ocr(*engine, img, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    wall = std::chrono::steady_clock::now() - w0;
    if (!r) failure = r.error();
  });
  reader.join();
  stop.store(true);
  for (auto& t : busy) t.join();
  ASSERT_EQ(failure, "");
  // The shared core did stretch the read past its limit in wall time.
  EXPECT_GT(wall, limit);
}

}  // namespace
}  // namespace varo::matches::recognize

namespace varo::matches::recognize {
namespace {

// A 720p summary whose figures stand beside panels a little lighter than the ground: with one
// threshold for the whole page the panels became black blocks and the engine read almost no text,
// so the screen was not taken as a summary at all.
TEST(RecognizeSummary, LighterPanelsBesideTheLabelsStillASummary) {
  std::ifstream in(std::string(MATCHES_FIXTURES_DIR) + "/screens/720p-panels-5-9-9-12.png", std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), {}};
  ASSERT_FALSE(bytes.empty());
  // The steps of recognize_summary, with an OCR limit that a loaded machine cannot reach.
  auto img = image::decode_image(bytes);
  ASSERT_TRUE(img.has_value()) << img.error();
  auto engine = create_ocr_engine();
  ASSERT_TRUE(engine.has_value()) << engine.error();
  auto ocr = run_ocr(*engine, *img, std::chrono::minutes(2));
  ASSERT_TRUE(ocr.has_value()) << ocr.error();
  auto r = recognize_decoded(bytes, *img, *ocr);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->placement, 5u);
  EXPECT_EQ(r->kills, 9u);
  EXPECT_EQ(r->assists, 9u);
  EXPECT_EQ(r->knockdowns, 12u);
  EXPECT_EQ(r->damage, 684u);
  EXPECT_EQ(r->survival_seconds, 18u * 60 + 9);
  EXPECT_EQ(r->revives, 0u);
  EXPECT_EQ(r->respawns, 0u);
  EXPECT_TRUE(r->notes.empty());
}

}  // namespace
}  // namespace varo::matches::recognize
