/*
 * Runs the capture loop against a scripted world, then checks the game window lookup and the cheap
 * summary test on rendered pictures. In the loop tests a preview pops one string from the script,
 * and the fake recognizer, decoder, timeline reader and legend reader interpret those same bytes,
 * so a script fixes what a pass sees. Saved results, the pass count and the status text are read
 * back afterwards. Time moves only when the loop sleeps, and most loops run on the test's own
 * thread, so waits cost nothing and results can be read without locking. The picture tests use the
 * real decoder and recognizer on generated screens.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <stdexcept>
#include <utility>

#include <random>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "matches/capture.hpp"
#include "tools/matchgen/screens.hpp"

using namespace varo::matches;
using namespace varo::matches::capture;
using namespace std::chrono_literals;

namespace {

// A scripted game: each preview is the next frame of the script. "S:<fp>" is a summary screen,
// "M:<squads>:<legend>" an in-match frame ("-" for no legend), "L" the lobby, "T" a truncated
// bitmap, "X" a frame whose in-match reading fails inside. The script's end switches off.
struct FakeGame {
  std::deque<std::string> frames;
  std::vector<recognize::MatchRecognitionResult> saved;
  // Moved forward by the fake sleep alone, so its distance from the epoch is the total time the
  // loop asked to wait.
  Clock::time_point clock{};
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  // Starts at 1, the generation run_to_end passes; storing another value makes that run a
  // superseded one.
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(1);
  std::shared_ptr<varo::Guarded<MatchCaptureProgress>> progress =
      std::make_shared<varo::Guarded<MatchCaptureProgress>>();
  bool helper = true;
  bool stop_when_empty = true;  // the end of the script quits, so the last status stays readable
  int passes = 0;

  // The callbacks capture this FakeGame by pointer, so it must stay in place and outlive whatever
  // holds the returned world. Tests replace single callbacks on the copy they get and leave the
  // rest scripted.
  CaptureWorld world() {
    CaptureWorld w;
    w.helper_exe_path = [this]() -> varo::Result<std::filesystem::path> {
      if (!helper) return varo::fail("未找到采集组件");
      return std::filesystem::path("/helper");
    };
    w.list_sources = [](const std::filesystem::path&) -> varo::Result<std::vector<CaptureSource>> {
      // One source that meets the conditions the GameWindow table checks: a window with the right
      // title, a nonzero pid and a positive creation time. Without it the loop would never reach
      // the preview step.
      return std::vector<CaptureSource>{{"window", "w1", 42, "Varo Legends", "133"}};
    };
    w.preview_bitmap = [this](const std::filesystem::path&, const CaptureSource&) -> varo::Result<std::string> {
      // Counted before the script is looked at, so a preview asked for after the last frame would
      // show up as one pass too many.
      ++passes;
      if (frames.empty()) {
        // A second way to end the loop, for a preview that is requested with no frames left;
        // without it a loop that is not told to quit would keep asking.
        running->store(false);
        return varo::fail("done");
      }
      std::string f = frames.front();
      frames.pop_front();
      return f;
    };
    w.recognize = [](std::string_view bytes) -> varo::Result<recognize::MatchRecognitionResult> {
      // Everything but a summary is refused here, which sends the frame on to the in-match
      // readers. For "S:a" the fingerprint becomes "a"; legend and timeline stay unset, so
      // whatever a saved result holds there was put in by the loop.
      if (!bytes.starts_with("S:")) return varo::fail("未识别为比赛总结页，未创建对局记录");
      recognize::MatchRecognitionResult r;
      r.fingerprint = std::string(bytes.substr(2));
      r.placement = 3;
      return r;
    };
    w.decode = [](std::string_view bytes) -> varo::Result<image::DecodedImage> {
      if (bytes == "T") return varo::fail("解码图像失败");
      image::DecodedImage img;
      // The script text itself becomes the pixels, which lets observe and identify_legend read the
      // frame back from the decoded image.
      img.pixels.assign(bytes.begin(), bytes.end());
      return img;
    };
    w.observe = [](timeline::TimelineTracker& t, const image::DecodedImage& img) {
      std::string s(img.pixels.begin(), img.pixels.end());
      // Thrown rather than returned as an error, to test what the loop does with an exception out
      // of this step.
      if (s == "X") throw std::runtime_error("reader failed");
      if (!s.starts_with("M:")) return;
      // Takes the digits between the two colons: in "M:18:Wraith" the second colon is at index 4,
      // so two characters from index 2 give 18. A script with no number there would make stoul
      // throw and end the loop like "X".
      std::uint32_t v = std::stoul(s.substr(2, s.find(':', 2) - 2));
      timeline::push_event(t.timeline, {0, "squadsRemaining", v, "hud"});
    };
    w.identify_legend = [](const image::DecodedImage& img) -> std::optional<std::string> {
      std::string s(img.pixels.begin(), img.pixels.end());
      // The legend is what follows the last colon, so "M:18:Wraith" gives "Wraith". A "-" gives no
      // legend, which stands for a round where the reader recognized nothing.
      auto at = s.rfind(':');
      if (!s.starts_with("M:") || at == std::string::npos || s.substr(at + 1) == "-") return std::nullopt;
      return s.substr(at + 1);
    };
    w.save = [this](const recognize::MatchRecognitionResult& r, std::string_view,
                    std::string_view source) -> varo::Result<MatchRecord> {
      // Checked on each save through this fake: a record made by the loop must be marked as
      // automatic.
      EXPECT_EQ(source, "automatic");
      saved.push_back(r);
      MatchRecord rec;
      // The returned record repeats the placement and legend, the two values the status text after
      // a save shows.
      rec.placement = r.placement;
      rec.legend = r.legend;
      return rec;
    };
    w.now = [this] { return clock; };
    w.sleep = [this](std::chrono::milliseconds d) { clock += d; };
    // Asked by the loop between its steps. Once the last frame is popped it answers true, so the
    // loop leaves without another preview and its last message is kept.
    w.quitting = [this] { return stop_when_empty && frames.empty(); };
    w.start_thread = [](std::function<void()> body) {
      // Detached, so a test that uses this default could not wait for the body. The tests that
      // call switch_on put their own start_thread in its place.
      std::thread(std::move(body)).detach();
      return true;
    };
    return w;
  }
  // Runs the loop on the calling thread and returns when it has ended, so the caller can inspect
  // saved, passes and the flags straight away.
  void run_to_end() { capture::run(world(), running, generation, progress, 1); }
  std::string message() { return progress->get()->message; }
};

// Reduces a timeline to its event values in order, so a test can compare them without caring about
// times or sources.
std::vector<std::uint32_t> values(const MatchTimeline& t) {
  std::vector<std::uint32_t> v;
  for (const auto& e : t.events) v.push_back(e.value);
  return v;
}

}  // namespace

// Two grabs of the same summary must give one record, not two. The record carries the squad counts
// and the legend seen before the summary, although the recognizer supplied neither.
TEST(CaptureLoop, OneMatchIsSavedOnceWithItsTimelineAndLegend) {
  FakeGame g;
  g.frames = {"M:18:Wraith", "M:17:Wraith", "S:a", "S:a", "L"};
  g.run_to_end();
  ASSERT_EQ(g.saved.size(), 1u);
  EXPECT_EQ(values(g.saved[0].timeline), (std::vector<std::uint32_t>{18, 17}));
  EXPECT_EQ(g.saved[0].legend, "Wraith");
  EXPECT_EQ(g.message(), "已保存一局：第 3 名 · Wraith");
  EXPECT_FALSE(g.running->load());
}

// The fingerprint changes on each grab, yet all four belong to one match. Treating "b" as a new
// match would save several records and lose the timeline collected before "a"; instead one record
// is kept, with the last fingerprint, "d".
TEST(CaptureLoop, SummaryGrabsThatDifferKeepTheMatchsTimelineAndLegend) {
  FakeGame g;
  g.frames = {"M:18:Wraith", "M:17:Wraith", "S:a", "S:b", "S:c", "S:d", "L"};
  g.run_to_end();
  ASSERT_EQ(g.saved.size(), 1u);
  EXPECT_EQ(g.saved[0].fingerprint, "d");
  EXPECT_EQ(values(g.saved[0].timeline), (std::vector<std::uint32_t>{18, 17}));
  EXPECT_EQ(g.saved[0].legend, "Wraith");
}

// A legend counts once two rounds in a row agree. In the first case the unread round between the
// two Wraith rounds breaks the run, so nothing settles; in the third, the single Wraith round is
// outvoted by two Octane rounds.
TEST(CaptureLoop, LegendSettlesOnTwoAgreeingRounds) {
  struct Case {
    std::vector<std::string> frames;
    std::optional<std::string> legend;
  };
  const Case cases[] = {
      {{"M:18:Wraith", "M:18:-", "M:18:Wraith"}, std::nullopt},
      {{"M:18:Wraith", "M:18:Wraith"}, "Wraith"},
      {{"M:18:Wraith", "M:18:Octane", "M:18:Octane"}, "Octane"},
  };
  for (const auto& c : cases) {
    FakeGame g;
    g.frames.assign(c.frames.begin(), c.frames.end());
    // Each case is closed with a summary and the lobby, so there is a saved result whose legend
    // can be compared.
    g.frames.push_back("S:a");
    g.frames.push_back("L");
    g.run_to_end();
    ASSERT_EQ(g.saved.size(), 1u);
    EXPECT_EQ(g.saved[0].legend, c.legend);
  }
}

// A frame that fails to decode uses up its pass and nothing more. Five frames give exactly five
// passes: neither "T" is retried, and the match after them is still saved.
TEST(CaptureLoop, TruncatedBitmapIsSkippedAndTheThreadLivesOn) {
  FakeGame g;
  g.frames = {"T", "T", "M:18:-", "S:a", "L"};
  g.run_to_end();
  EXPECT_EQ(g.saved.size(), 1u);
  EXPECT_EQ(g.passes, 5);
}

TEST(CaptureLoop, FailureInsideAPassEndsTheThreadVisibly) {
  // The timeline reader is not guarded on its own: its failure ends the thread, which says so.
  FakeGame g;
  // The third frame throws from observe, so "M:4:-" must still be in the script when the loop has
  // ended.
  g.frames = {"M:18:-", "M:18:-", "X", "M:4:-"};
  g.run_to_end();
  EXPECT_FALSE(g.running->load());
  EXPECT_EQ(g.message(), kThreadEnded);
  EXPECT_EQ(g.frames.size(), 1u);  // nothing after the failure was grabbed

  // A save that fails inside: the match was handed to it, and the thread still ends visibly.
  FakeGame p;
  p.frames = {"S:a", "S:a", "L"};
  auto w = p.world();
  w.save = [&p](const recognize::MatchRecognitionResult& r, std::string_view,
                std::string_view) -> varo::Result<MatchRecord> {
    // Recorded before the throw, so the count of 1 shows that the save was attempted once and not
    // repeated while the thread was ending.
    p.saved.push_back(r);
    throw std::runtime_error("disk gone");
  };
  capture::run(w, p.running, p.generation, p.progress, 1);
  EXPECT_EQ(p.saved.size(), 1u);
  EXPECT_FALSE(p.running->load());
  EXPECT_EQ(p.message(), kThreadEnded);
}

// No frame follows the summary to show that it is over, so the loop has to save it on its way out
// or the match would be lost.
TEST(CaptureLoop, SwitchingOffSavesThePendingSummary) {
  FakeGame g;
  g.frames = {"M:18:-", "S:a", "S:a"};  // the script's end switches off while "a" is pending
  g.run_to_end();
  ASSERT_EQ(g.saved.size(), 1u);
  EXPECT_EQ(g.saved[0].fingerprint, "a");
}

// The loop is started with generation 1 while the shared counter says 2. It must leave before its
// first preview and must not clear the running flag, which now belongs to the newer thread.
TEST(CaptureLoop, SupersededThreadLeavesRunningAlone) {
  FakeGame g;
  g.frames = {"L", "L"};
  g.generation->store(2);  // a newer switch-on took over
  g.run_to_end();
  EXPECT_TRUE(g.running->load());
  EXPECT_EQ(g.passes, 0);
}

TEST(CaptureLoop, NoHelperShowsItsTextAndRetriesEveryFiveSeconds) {
  FakeGame g;
  g.helper = false;
  // The script is empty, so the fake would otherwise report quitting from the start and the lookup
  // would never be retried.
  g.stop_when_empty = false;
  auto w = g.world();
  int tries = 0;
  w.helper_exe_path = [&]() -> varo::Result<std::filesystem::path> {
    // Clears the flag directly instead of calling switch_off, so the lookup's own error text stays
    // in place for the check below.
    if (++tries == 3) g.running->store(false);
    return varo::fail("未找到采集组件");
  };
  capture::run(w, g.running, g.generation, g.progress, 1);
  EXPECT_EQ(tries, 3);
  // Three failed lookups with a five second wait after each: 3 × 5 = 15 seconds on the fake clock.
  // The wait after the third lookup is included.
  EXPECT_EQ(g.clock - Clock::time_point{}, 15s);
  EXPECT_EQ(g.message(), "未找到采集组件");
  EXPECT_FALSE(g.progress->get()->game_found);
}

// When no thread can be started, the running flag must be taken back. If it stayed true, the next
// switch_on would take the thread for running and do nothing.
TEST(CaptureSwitch, RefusedThreadLeavesRunningFalseAndErrs) {
  MatchCaptureState state;
  FakeGame g;
  auto w = g.world();
  w.start_thread = [](std::function<void()>) { return false; };
  auto r = capture::switch_on(state, w);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kThreadRefused);
  EXPECT_FALSE(state.running->load());
  // Switching on again tries again instead of believing a thread runs.
  int started = 0;
  // Reports success without running the body, so the running flag stays set until switch_off
  // clears it and the second switch_on meets a thread that seems alive.
  w.start_thread = [&](std::function<void()>) { return ++started, true; };
  ASSERT_TRUE(capture::switch_on(state, w));
  EXPECT_EQ(started, 1);
  ASSERT_TRUE(capture::switch_on(state, w));
  EXPECT_EQ(started, 1);  // already running: left alone
  capture::switch_off(state);
  EXPECT_FALSE(state.running->load());
  EXPECT_EQ(state.progress->get()->message, "自动记录已关闭");
}

TEST(CaptureSwitch, SwitchingOffMidPassKeepsTheOffText) {
  // The switch goes off while a pass is inside one of its steps; that pass still ends, and what it
  // found must not replace "自动记录已关闭" (the view would show a stale step's text as the
  // switch's answer). The whole thread runs inside switch_on here, so each case is one fixed order.
  using Hook = std::function<void(CaptureWorld&, std::function<void()>)>;
  const std::pair<const char*, Hook> cases[] = {
      {"helper lookup fails",
       [](CaptureWorld& w, std::function<void()> off) {
         w.helper_exe_path = [off]() -> varo::Result<std::filesystem::path> {
           return off(), varo::fail("未找到采集组件");
         };
       }},
      {"source list fails",
       [](CaptureWorld& w, std::function<void()> off) {
         w.list_sources = [off](const std::filesystem::path&) -> varo::Result<std::vector<CaptureSource>> {
           return off(), varo::fail("采集组件返回失败（--list）");
         };
       }},
      {"no game window",
       [](CaptureWorld& w, std::function<void()> off) {
         w.list_sources = [off](const std::filesystem::path&) -> varo::Result<std::vector<CaptureSource>> {
           return off(), std::vector<CaptureSource>{};
         };
       }},
      {"game window found",
       [](CaptureWorld& w, std::function<void()> off) {
         w.list_sources = [off](const std::filesystem::path&) -> varo::Result<std::vector<CaptureSource>> {
           return off(), std::vector<CaptureSource>{{"window", "w1", 42, "Varo Legends", "133"}};
         };
       }},
      {"preview fails",
       [](CaptureWorld& w, std::function<void()> off) {
         w.preview_bitmap = [off](const std::filesystem::path&, const CaptureSource&) -> varo::Result<std::string> {
           return off(), varo::fail("预览失败");
         };
       }},
      {"recognizer fails inside",
       [](CaptureWorld& w, std::function<void()> off) {
         w.recognize = [off](std::string_view) -> varo::Result<recognize::MatchRecognitionResult> {
           off();
           // Leaves the step by an exception after the switch went off, so a text written because
           // of the exception would also be caught by the message check.
           throw std::runtime_error("ocr gone");
         };
       }},
  };
  for (const auto& [name, hook] : cases) {
    SCOPED_TRACE(name);
    MatchCaptureState state;
    FakeGame g;
    g.frames = {"L", "L"};
    auto w = g.world();
    int offs = 0;
    hook(w, [&] {
      // Only the first call switches off. The count is checked afterwards: a value above 1 would
      // mean that another pass entered the step after the switch had gone off.
      if (offs++ == 0) capture::switch_off(state);
    });
    // Runs the whole loop inline, so switch_on returns only after the interrupted pass has
    // finished and the final message can be checked without waiting.
    w.start_thread = [](std::function<void()> body) { return body(), true; };
    ASSERT_TRUE(capture::switch_on(state, w));
    EXPECT_EQ(offs, 1);
    EXPECT_EQ(state.progress->get()->message, "自动记录已关闭");
    EXPECT_FALSE(state.running->load());
    EXPECT_FALSE(state.enabled.load());
  }
}

// The title is compared whole, ignoring case and surrounding blanks, so "Varo Legends 2" is
// refused. The pid must not be 0, and the creation time must be a positive number that fits 64
// bits, with a leading plus allowed; 18446744073709551616 is 2^64, one above the largest value.
TEST(GameWindow, Table) {
  struct Case {
    CaptureSource s;
    bool found;
  };
  const Case cases[] = {
      {{"window", "a", 1, "Varo Legends", "5"}, true},
      {{"window", "a", 1, " varo legends ", "+5"}, true},
      {{"window", "a", 1, "Varo Legends 2", "5"}, false},
      {{"display", "a", 1, "Varo Legends", "5"}, false},
      {{"window", "a", 0, "Varo Legends", "5"}, false},
      {{"window", "a", 1, "Varo Legends", "0"}, false},
      {{"window", "a", 1, "Varo Legends", ""}, false},
      {{"window", "a", 1, "Varo Legends", "+"}, false},
      {{"window", "a", 1, "Varo Legends", "18446744073709551616"}, false},
      {{"window", "a", 1, "Varo Legends", "-5"}, false},
  };
  for (const auto& c : cases) {
    std::vector<CaptureSource> list{c.s};
    EXPECT_EQ(find_game_window(list) != nullptr, c.found) << c.s.title << " " << c.s.creation_time << " " << c.s.pid;
  }
  // With two matching windows the earlier one in the list wins.
  std::vector<CaptureSource> two{{"window", "first", 1, "Varo Legends", "5"},
                                 {"window", "second", 2, "Varo Legends", "6"}};
  EXPECT_EQ(find_game_window(two)->source_id, "first");
}

namespace {

namespace mg = varo::tools::matchgen;

// Encodes as PNG because it is lossless, so the decoder sees exactly the pixels passed in. A
// failed decode is reported and an empty image returned, since a fatal assertion cannot be used in
// a function that returns a value.
image::DecodedImage decoded(const cv::Mat& bgr) {
  auto d = image::decode_image(mg::encode(bgr, ".png"));
  EXPECT_TRUE(d) << d.error();
  return d ? std::move(*d) : image::DecodedImage{};
}

// The picture as the capture helper hands it over: fitted into 1920 × 1080, centred on black.
cv::Mat as_previewed(const cv::Mat& bgr) {
  // The smaller ratio makes both sides fit. A 2560 × 1080 picture gives min(0.75, 1.0) = 0.75, so
  // it becomes 1920 × 810 with 135 black rows above and below.
  const double k = std::min(1920.0 / bgr.cols, 1080.0 / bgr.rows);
  cv::Mat scaled, out(1080, 1920, CV_8UC3, cv::Scalar(0, 0, 0));
  // The conversion to int rounds down, so the result cannot exceed the frame; the lower limit of 1
  // keeps resize from getting an empty size for an extremely narrow picture.
  cv::resize(bgr, scaled, cv::Size(std::max(1, int(bgr.cols * k)), std::max(1, int(bgr.rows * k))), 0, 0,
             cv::INTER_AREA);
  scaled.copyTo(out(cv::Rect((1920 - scaled.cols) / 2, (1080 - scaled.rows) / 2, scaled.cols, scaled.rows)));
  return out;
}

const char* const kSizes[] = {"720p", "1080p", "1440p", "4k", "16:10", "21:9"};

// The cheap test may send a picture to OCR for nothing, but must never hold back a summary screen:
// every size, with and without bars, both layouts and fonts, JPEG, noise and blur, as drawn and as
// the helper delivers it.
TEST(MayBeSummary, EveryGeneratedSummaryScreenPasses) {
  // A fixed seed, so a failing picture can be produced again by running the test once more.
  std::mt19937_64 rng(61);
  int checked = 0;
  for (const char* size : kSizes)
    for (bool bars : {false, true})
      for (bool trio : {false, true})
        for (int look = 0; look < 3; ++look) {
          // Look 0 is the plain picture, look 1 adds noise and JPEG loss, and look 2 changes the
          // digit font and adds blur.
          mg::Variant v = mg::variant_for(size, bars);
          v.digit_font = look == 2 ? 1 : 0;
          v.noise = look == 1 ? 4 : 0;
          v.blur = look == 2 ? 0.6 : 0;
          mg::Summary s = mg::random_summary(rng);
          // Set after the random fill, which may have chosen either layout, so that both are
          // covered for each size.
          s.trio = trio;
          cv::Mat img = mg::render_summary(s, v, rng());
          if (look == 1) {
            std::string jpeg = mg::encode(img, ".jpg", 60);
            // The matrix only wraps the bytes of jpeg without copying them, so jpeg has to live
            // until imdecode returns. The picture keeps its JPEG damage through the lossless PNG
            // step in decoded.
            img = cv::imdecode(cv::Mat(1, int(jpeg.size()), CV_8U, jpeg.data()), cv::IMREAD_COLOR);
          }
          const std::string what =
              std::string(size) + (bars ? " bars" : "") + (trio ? " trio" : "") + " look " + std::to_string(look);
          EXPECT_TRUE(recognize::may_be_summary(decoded(img))) << what;
          EXPECT_TRUE(recognize::may_be_summary(decoded(as_previewed(img)))) << what << " previewed";
          ++checked;
        }
  // 6 sizes × 2 bar settings × 2 layouts × 3 looks = 72. Adding a size or a look means changing
  // this number; it guards against loops that silently cover less.
  EXPECT_EQ(checked, 72);
}

// The opposite direction: pictures seen during most of a session must be turned away, or the loop
// would pay for OCR on them. In-match frames are tried as drawn and as previewed, the lobby only
// as drawn.
TEST(MayBeSummary, InMatchAndLobbyPicturesSkipOcr) {
  std::mt19937_64 rng(62);
  for (const char* size : kSizes)
    for (bool bars : {false, true}) {
      const mg::Variant v = mg::variant_for(size, bars);
      const std::string what = std::string(size) + (bars ? " bars" : "");
      for (int squads : {0, 14}) {
        cv::Mat frame = mg::render_in_match(v, rng(), nullptr, 1.0, squads);
        EXPECT_FALSE(recognize::may_be_summary(decoded(frame))) << what << " in match";
        EXPECT_FALSE(recognize::may_be_summary(decoded(as_previewed(frame)))) << what << " in match, previewed";
      }
      EXPECT_FALSE(recognize::may_be_summary(decoded(mg::render_lobby(v, rng())))) << what << " lobby";
    }
  // Nothing drawn at all: a black or a white picture.
  EXPECT_FALSE(recognize::may_be_summary(decoded(cv::Mat(1080, 1920, CV_8UC3, cv::Scalar(0, 0, 0)))));
  EXPECT_FALSE(recognize::may_be_summary(decoded(cv::Mat(1080, 1920, CV_8UC3, cv::Scalar(255, 255, 255)))));
}

// The capture pass answers an in-match picture as the recognizer does, without reading it.
TEST(MayBeSummary, ThePassAnswersAnInMatchPictureAsTheRecognizerDoes) {
  const std::string bmp = mg::encode(mg::render_in_match(mg::variant_for("1080p", false), 5, nullptr, 1.0, 9), ".bmp");
  // Goes through the production callback, so this checks how the quick test is wired into the loop
  // and not just the test itself.
  auto quick = real_world().recognize(bmp);
  ASSERT_FALSE(quick);
  EXPECT_EQ(quick.error(), recognize::kNotSummary);
  // The full recognizer gets the same bytes. Both must fail with the same text, so a caller cannot
  // tell which of the two paths refused the picture.
  auto full = recognize::recognize_summary(bmp);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), quick.error());
}

}  // namespace
