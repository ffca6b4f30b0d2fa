// Whether a session keeps its promise (real time, at most 1 % repeated or dropped pictures) judged
// from its counters over a window, the ladder it steps down, the status text, and the priority the
// encoding threads get from what this user may give.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/process.hpp"
#include "core/testing/temp_dir.hpp"
#include "media/encode/pace.hpp"
#include "platform/process_control.hpp"

namespace varo::media::encode::pace {
namespace {

struct Sample {
  double seconds;
  std::uint64_t written, repeated, dropped;
  std::uint64_t queued = 0;  // waiting for the encoder at that instant
};

// The watch's last look after the samples, with a step down after the sample of `stepped` seconds
// (none below 0).
std::optional<Look> feed(Watch& w, const std::vector<Sample>& samples, double stepped) {
  std::optional<Look> last;
  bool done = false;
  for (const auto& s : samples) {
    if (!done && stepped >= 0 && s.seconds > stepped) {
      w.stepped(stepped);
      done = true;
    }
    last = w.look({s.seconds, s.written, s.repeated, s.dropped, -1, s.queued});
  }
  return last;
}

TEST(PaceWatch, JudgesTheLastWindow) {
  struct Case {
    const char* name;
    std::vector<Sample> samples;  // at 60 fps, 10 s window
    bool behind;
    double realtime, repeated, dropped;
    double hold = 0;       // the stretch a save or the file holds
    bool recent = true;    // the last window fell short, not only the held stretch
    double stepped = -1;   // a step down after the sample of these seconds
    bool kept_up = false;  // not recent, and the last full window under the settings in use kept up
  };
  const Case cases[] = {
      {"keeping up, a few repeats", {{0, 0, 0, 0}, {5, 300, 1, 0}, {10, 600, 3, 0}}, false, 1, 0, 0},
      {"not a full window yet", {{0, 0, 0, 0}, {9.5, 400, 100, 0}}, false, 1, 0, 0},
      {"2 % repeated", {{0, 0, 0, 0}, {10, 600, 12, 0}}, true, 1, 0.02, 0},
      {"1.5 % dropped", {{0, 0, 0, 0}, {10, 600, 0, 9}}, true, 1, 0, 0.015},
      {"writer at 0.95 x", {{0, 0, 0, 0}, {10, 570, 0, 0}}, true, 0.95, 0, 0},
      // Only the last window counts: a bad start is forgotten once it lies behind.
      {"bad start, then keeping up", {{0, 0, 0, 0}, {10, 500, 60, 0}, {20, 1100, 62, 0}}, false, 1, 0, 0},
      {"good start, then behind", {{0, 0, 0, 0}, {10, 600, 0, 0}, {20, 1140, 30, 0}}, true, 0.9, 0.05, 0},
      // A new time origin (the writer started over): the old counters are no window.
      {"origin reset", {{0, 0, 0, 0}, {8, 480, 0, 0}, {1, 0, 0, 0}, {9, 480, 0, 0}}, false, 1, 0, 0},
      // What a save holds is judged from the origin on, before a full window lies behind.
      {"start-up repeats in a 15 s ring", {{0, 0, 0, 0}, {5, 300, 30, 0}}, true, 1, 0.1, 0, 15, false},
      {"a picture behind at the first look", {{0, 0, 0, 0}, {0.5, 29, 0, 0}}, false, 1, 0, 0, 15},
      {"two pictures behind at the first look", {{0, 0, 0, 0}, {0.5, 28, 0, 0}}, true, 28.0 / 30, 0, 0, 15, false},
      // The recent window keeps up, but the ring still holds the bad start: a save would show it.
      {"bad start still in the ring",
       {{0, 0, 0, 0}, {5, 300, 30, 0}, {10, 600, 30, 0}, {15, 900, 30, 0}},
       true,
       1,
       30.0 / 900,
       0,
       15,
       false,
       -1,
       true},
      // After a step down the ring still holds the shortfall from before it; a full window of the
      // new settings keeps up.
      {"a step down that caught up, still in the ring",
       {{0, 0, 0, 0}, {5, 300, 30, 0}, {16, 960, 30, 0}},
       true,
       1,
       30.0 / 960,
       0,
       30,
       false,
       5,
       true},
      {"a step down not yet a full window ago",
       {{0, 0, 0, 0}, {5, 300, 30, 0}, {12, 720, 30, 0}},
       true,
       1,
       30.0 / 720,
       0,
       30,
       false,
       5,
       false},
      {"bad start has left the ring",
       {{0, 0, 0, 0}, {5, 300, 30, 0}, {10, 600, 30, 0}, {15, 900, 30, 0}, {20, 1200, 30, 0}},
       false,
       1,
       0,
       0,
       15},
      // Behind now: the window's figures come first (they decide a step down).
      {"behind now, in a ring", {{0, 0, 0, 0}, {10, 600, 0, 0}, {20, 1140, 30, 0}}, true, 0.9, 0.05, 0, 15},
      // A recording holds everything since its start.
      {"whole recording, 1.7 % repeated",
       {{0, 0, 0, 0}, {10, 600, 30, 0}, {20, 1200, 30, 0}, {30, 1800, 30, 0}},
       true,
       1,
       30.0 / 1800,
       0,
       INFINITY,
       false,
       -1,
       true},
      // A recording's start-up is judged from its first look, before a full window lies behind.
      {"whole recording, drops at the first look",
       {{0, 0, 0, 0}, {1, 52, 0, 8}},
       true,
       52.0 / 60,
       0,
       8.0 / 60,
       INFINITY,
       false},
      // A short recording whose writer is three pictures behind at the look, on a loaded machine:
      // the queued ones go into the file too, which holds them all. Three that never came are
      // missing from it.
      {"whole recording, three pictures queued at the look",
       {{0, 0, 0, 0}, {3, 177, 0, 0, 3}},
       false,
       1,
       0,
       0,
       INFINITY},
      // Two repeats in a short recording: one picture of slack each way, as for the writer.
      {"whole recording, two repeats in two seconds", {{0, 0, 0, 0}, {2, 120, 2, 0}}, false, 1, 0, 0, INFINITY},
      {"whole recording, three repeats in two seconds",
       {{0, 0, 0, 0}, {2, 120, 3, 0}},
       true,
       1,
       3.0 / 120,
       0,
       INFINITY,
       false},
      {"whole recording, three pictures short",
       {{0, 0, 0, 0}, {3, 177, 0, 0}},
       true,
       177.0 / 180,
       0,
       0,
       INFINITY,
       false},
      // Far behind over the last three seconds: no full window is waited for.
      {"far behind early", {{0, 0, 0, 0}, {1, 60, 0, 0}, {4, 220, 0, 0}}, true, 160.0 / 180, 0, 0},
      {"9 % repeated early", {{0, 0, 0, 0}, {1, 60, 0, 0}, {4, 240, 16, 0}}, true, 1, 16.0 / 180, 0},
      {"a little behind early waits for the window", {{0, 0, 0, 0}, {1, 60, 0, 0}, {4, 232, 5, 0}}, false, 1, 0, 0},
      // A little behind in two early windows in a row: behind for good, the step does not wait for
      // the full window. Held up in one of them only, it does.
      {"a little behind twice early",
       {{0, 0, 0, 0}, {1, 60, 0, 0}, {4, 235, 0, 0}, {7, 410, 0, 0}},
       true,
       175.0 / 180,
       0,
       0},
      {"dropping a little twice early",
       {{0, 0, 0, 0}, {1, 60, 0, 0}, {4, 236, 0, 4}, {7, 412, 0, 4}},
       true,
       176.0 / 180,
       0,
       0},
      {"held up once early", {{0, 0, 0, 0}, {1, 60, 0, 0}, {4, 240, 0, 0}, {7, 415, 0, 0}}, false, 1, 0, 0},
      {"missed pictures twice early", {{0, 0, 0, 0}, {1, 60, 0, 0}, {4, 240, 4, 0}, {7, 420, 8, 0}}, false, 1, 0, 0},
      // The start-up's first second is not judged early; after a step down a full window of the new
      // settings decides (the new encoder is still working off what queued while it started).
      {"far behind in the first second only", {{0, 0, 0, 0}, {3, 120, 0, 0}}, false, 1, 0, 0},
      {"far behind after a step",
       {{0, 0, 0, 0}, {5, 300, 0, 0}, {6, 340, 0, 0}, {9, 420, 0, 0}},
       false,
       1,
       0,
       0,
       0,
       true,
       5},
      {"a little behind twice after a step",
       {{0, 0, 0, 0}, {5, 300, 0, 0}, {6, 360, 0, 0}, {9, 535, 0, 0}, {12, 710, 0, 0}},
       true,
       175.0 / 180,
       0,
       0,
       0,
       true,
       5},
      {"working off the hand-over's queue after a step",
       {{0, 0, 0, 0}, {5, 300, 0, 0}, {6, 330, 0, 0}, {9, 490, 0, 0}, {12, 720, 0, 0}},
       false,
       1,
       0,
       0,
       0,
       true,
       5},
      {"a full window after a step", {{0, 0, 0, 0}, {5, 300, 0, 0}, {15, 840, 0, 0}}, true, 0.9, 0, 0, 0, true, 5},
      // A full window that began before the step shows the shortfall but asks for no other step.
      {"a full window across a step", {{0, 0, 0, 0}, {2, 120, 0, 0}, {12, 660, 0, 0}}, true, 0.9, 0, 0, 0, false, 3},
      {"whole recording, 0.8 % repeated",
       {{0, 0, 0, 0}, {10, 600, 30, 0}, {20, 1200, 30, 0}, {30, 1800, 30, 0}, {60, 3600, 30, 0}},
       false,
       1,
       0,
       0,
       INFINITY},
  };
  for (const auto& c : cases) {
    Watch w(60, 10, c.hold);
    const std::optional<Look> last = feed(w, c.samples, c.stepped);
    ASSERT_EQ(last.has_value(), c.behind) << c.name;
    if (!last) continue;
    EXPECT_EQ(last->recent, c.recent) << c.name;
    EXPECT_EQ(last->kept_up, c.kept_up) << c.name;
    EXPECT_NEAR(last->realtime, c.realtime, 1e-9) << c.name;
    EXPECT_NEAR(last->repeated_share, c.repeated, 1e-9) << c.name;
    EXPECT_NEAR(last->dropped_share, c.dropped, 1e-9) << c.name;
  }
}

TEST(PaceSteps, FasterPresetThenLowerRate) {
  struct Case {
    Settings from;
    Step step;
    Settings to;
  };
  const Case cases[] = {
      {{"superfast", 60}, Step::faster_preset, {"ultrafast", 60}},
      {{"veryfast", 30}, Step::faster_preset, {"superfast", 30}},
      {{"ultrafast", 60}, Step::lower_rate, {"ultrafast", 30}},
      {{"ultrafast", 144}, Step::lower_rate, {"ultrafast", 72}},
      {{"ultrafast", 40}, Step::lower_rate, {"ultrafast", 30}},
      {{"ultrafast", 30}, Step::none, {"ultrafast", 30}},
      // A hardware encoder's own preset is not x264's ladder: only the rate is left.
      {{"p4", 60}, Step::lower_rate, {"p4", 30}},
  };
  for (const auto& c : cases) {
    const Next n = next_step(c.from);
    EXPECT_EQ(n.step, c.step) << c.from.preset << "@" << c.from.fps;
    EXPECT_EQ(n.settings.preset, c.to.preset) << c.from.preset << "@" << c.from.fps;
    EXPECT_EQ(n.settings.fps, c.to.fps) << c.from.preset << "@" << c.from.fps;
  }
}

// Which step a window's figures call for: pictures the capture missed while the writer kept real
// time come back only with a longer period, not with a faster preset; an encoder that is behind
// or overflows its queue needs the faster preset first.
TEST(PaceSteps, MissedPicturesLowerTheRateFirst) {
  struct Case {
    const char* name;
    Settings from;
    Look look;
    Step step;
    Settings to;
  };
  const Case cases[] = {
      {"missed pictures, writer in time", {"superfast", 60}, {10, 1.00, 0.018, 0}, Step::lower_rate, {"superfast", 30}},
      {"missed pictures, writer just in time",
       {"superfast", 60},
       {10, 0.99, 0.011, 0},
       Step::lower_rate,
       {"superfast", 30}},
      {"writer behind", {"superfast", 60}, {10, 0.93, 0.04, 0}, Step::faster_preset, {"ultrafast", 60}},
      {"queue overflowing", {"superfast", 60}, {10, 1.00, 0.02, 0.03}, Step::faster_preset, {"ultrafast", 60}},
      {"missed pictures at the lowest rate",
       {"superfast", 30},
       {10, 1.00, 0.02, 0},
       Step::faster_preset,
       {"ultrafast", 30}},
      {"missed pictures, nothing left", {"ultrafast", 30}, {10, 1.00, 0.02, 0}, Step::none, {"ultrafast", 30}},
  };
  for (const auto& c : cases) {
    const Next n = next_step(c.from, c.look);
    EXPECT_EQ(n.step, c.step) << c.name;
    EXPECT_EQ(n.settings.preset, c.to.preset) << c.name;
    EXPECT_EQ(n.settings.fps, c.to.fps) << c.name;
    // The status's decision takes the same step.
    const Decision d = decide(c.look, c.from, {}, true);
    EXPECT_EQ(d.wanted ? d.wanted->step : Step::none, c.step) << c.name;
  }
}

// One stall of the machine costs a window a few pictures; lowering the rate for it would lose more
// at the hand-over than the stall did. Missed pictures lower the rate once a second window in a
// row shows them; an encoder that falls behind steps at once, as before.
TEST(PaceWatch, MissedPicturesStepOnlyWhenTheyGoOn) {
  struct Case {
    const char* name;
    std::vector<Sample> samples;  // at 60 fps, 10 s window, 60 s held
    bool sustained;
    Step step;
    double stepped = -1;   // a step down after the sample of these seconds
    bool kept_up = false;  // not recent, and the last full window under the settings in use kept up
  };
  const Case cases[] = {
      {"one stall in the first window", {{0, 0, 0, 0}, {10, 600, 7, 0}}, false, Step::none},
      {"one stall after a clean window", {{0, 0, 0, 0}, {10, 600, 0, 0}, {20, 1200, 7, 0}}, false, Step::none},
      {"missed in two windows in a row", {{0, 0, 0, 0}, {10, 600, 8, 0}, {20, 1200, 15, 0}}, true, Step::lower_rate},
      // The window before began before the last step: the new settings have had only one window.
      {"missed in two windows across a step", {{0, 0, 0, 0}, {10, 600, 8, 0}, {20, 1200, 15, 0}}, false, Step::none, 5},
      {"writer behind in one window", {{0, 0, 0, 0}, {10, 600, 0, 0}, {20, 1170, 0, 0}}, false, Step::faster_preset},
      {"queue overflowing in one window",
       {{0, 0, 0, 0}, {10, 600, 0, 0}, {20, 1200, 0, 9}},
       false,
       Step::faster_preset},
  };
  for (const auto& c : cases) {
    Watch w(60, 10, 60);
    const std::optional<Look> last = feed(w, c.samples, c.stepped);
    ASSERT_TRUE(last.has_value()) << c.name;
    EXPECT_EQ(last->sustained, c.sustained) << c.name;
    const Decision d = decide(*last, {"superfast", 60}, {}, true);
    EXPECT_EQ(d.wanted ? d.wanted->step : Step::none, c.step) << c.name;
    // Stepping or not, the status says the window fell short.
    EXPECT_NE(d.text.find("编码跟不上"), std::string::npos) << c.name;
  }
}

// The writer's lag look by look (pictures due and not written yet): whether, and at which look, it
// calls for a step down. A healthy writer and one that works a stall off never do; one whose
// encoder is too slow does a span after its lag began to grow, while it still owes a fraction of
// a second, not once the queue in front of it (86 pictures at 1080p60) has filled.
TEST(PaceLag, StepsWhileTheLagStillGrowsSmall) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> lags;
    int steps_at;  // the look (from 0) that calls for a step, -1 for none
  };
  // A 1080p60 encoder at 0.97 of real time: 0.9 pictures more owed every half-second look, a
  // picture's waver either way.
  std::vector<std::uint64_t> slow;
  for (int i = 0; i < 40; ++i) slow.push_back(static_cast<std::uint64_t>(0.9 * i + (i % 3 == 0 ? 1 : 0)));
  const Case cases[] = {
      {"keeping up", {0, 1, 0, 1, 1, 0, 1, 0, 1, 1, 0, 1, 0, 0, 1}, -1},
      {"keeping up on a loaded machine, a few pictures owed that come and go",
       {2, 4, 3, 5, 2, 4, 3, 5, 4, 2, 5, 3, 4, 2, 3, 5},
       -1},
      {"one stall of a second, worked off", {0, 1, 30, 60, 45, 30, 16, 3, 1, 0, 1, 0}, -1},
      {"a slow start worked off", {40, 70, 55, 38, 20, 9, 2, 1, 1, 0}, -1},
      {"a new writer working off the pictures owed at a step down", {30, 27, 25, 22, 19, 17, 14, 11, 9, 6, 4}, -1},
      {"capture missing ticks: the writer copies, owing nothing", {0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0, 0}, -1},
      {"an encoder too slow", slow, 8},
      {"an encoder far too slow", {0, 3, 6, 9, 12, 15, 18, 21, 24, 27}, 6},
      {"behind since the start", {3, 4, 5, 6, 7, 8, 9, 10, 11}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LagWatch w;
    int at = -1;
    for (std::size_t i = 0; i < c.lags.size() && at < 0; ++i)
      if (w.look(c.lags[i])) at = static_cast<int>(i);
    EXPECT_EQ(at, c.steps_at);
    if (at >= 0) {
      EXPECT_LT(c.lags[static_cast<std::size_t>(at)], 86u / 2) << "stepped only once the queue was filling";
    }
  }
}

TEST(PaceLag, ANewWriterIsJudgedFromItsOwnLooks) {
  LagWatch w;
  for (std::uint64_t lag : {2, 4, 6, 8, 10}) EXPECT_FALSE(w.look(lag));
  w.restart();
  // The new writer owes what the old one did and works it off: its own span has not grown.
  for (std::uint64_t lag : {12, 11, 9, 7, 5, 4, 3}) EXPECT_FALSE(w.look(lag));
  // And then falls behind too.
  bool stepped = false;
  for (std::uint64_t lag : {4, 5, 6, 7, 8, 9, 10, 11}) stepped = w.look(lag) || stepped;
  EXPECT_TRUE(stepped);
}

TEST(PaceText, SaysHowFarBehind) {
  const Look l{10, 0.93, 0.043, 0.012};
  EXPECT_EQ(
      behind_text(l, 60, ""),
      "编码跟不上：最近 10 秒写出 0.93 倍实时，4.3% 的画面是重复帧、1.2% 被丢弃（60fps）；请降低分辨率或帧率，或关闭占用 CPU 的程序");
  EXPECT_EQ(
      behind_text(l, 60, "已把编码预设降为 ultrafast"),
      "编码跟不上：最近 10 秒写出 0.93 倍实时，4.3% 的画面是重复帧、1.2% 被丢弃（60fps）；已把编码预设降为 ultrafast");
}

// The step a look asks for and the status's account of the steps taken, shared by the replay
// buffer and the recordings.
TEST(PaceDecision, StepsAndTheirText) {
  const std::string figures = "编码跟不上：最近 10 秒写出 0.90 倍实时，0.0% 的画面是重复帧、0.0% 被丢弃";
  struct Case {
    const char* name;
    bool recent, may_step, kept_up;
    Settings at;
    std::vector<std::string> steps;
    Step wanted;
    std::string text;
  };
  const Case cases[] = {
      {"first step",
       true,
       true,
       false,
       {"superfast", 60},
       {},
       Step::faster_preset,
       figures + "（60fps）；请降低分辨率或帧率，或关闭占用 CPU 的程序"},
      {"then the rate",
       true,
       true,
       false,
       {"ultrafast", 60},
       {"已把编码预设降为 ultrafast"},
       Step::lower_rate,
       figures + "（60fps）；已把编码预设降为 ultrafast"},
      {"nothing left",
       true,
       true,
       false,
       {"ultrafast", 30},
       {"已把编码预设降为 ultrafast", "已把帧率降为 30fps"},
       Step::none,
       figures +
           "（30fps）；已把编码预设降为 ultrafast，已把帧率降为 30fps，已无更快的设置可换：请降低分辨率，或关闭占用 CPU 的程序"},
      // The last step has not had its window yet, or only the held stretch fell short: no step.
      {"too soon after a step",
       true,
       false,
       false,
       {"ultrafast", 60},
       {"已把编码预设降为 ultrafast"},
       Step::none,
       figures + "（60fps）；已把编码预设降为 ultrafast"},
      // Keeping up again, the status says so and what was done, not that it cannot.
      {"only the start-up",
       false,
       true,
       true,
       {"superfast", 60},
       {},
       Step::none,
       "编码已跟上实时；最近 10 秒共写出 0.90 倍实时，0.0% 的画面是重复帧、0.0% 被丢弃，都出在较早的一段（60fps）"},
      {"caught up after a step down",
       false,
       true,
       true,
       {"superfast", 30},
       {"已把帧率降为 30fps"},
       Step::none,
       "编码已跟上实时（已把帧率降为 30fps）；最近 10 秒共写出 0.90 倍实时，0.0% 的画面是重复帧、0.0% 被丢弃，都出在较早的一段（30fps）"},
      {"caught up after two steps",
       false,
       true,
       true,
       {"ultrafast", 30},
       {"已把编码预设降为 ultrafast", "已把帧率降为 30fps"},
       Step::none,
       "编码已跟上实时（已把编码预设降为 ultrafast，已把帧率降为 30fps）；最近 10 秒共写出 0.90 倍实时，0.0% 的画面是重复帧、0.0% "
       "被丢弃，都出在较早的一段（30fps）"},
      // The window after the step has not had its length yet: nothing says it keeps up.
      {"still judging after a step down",
       false,
       true,
       false,
       {"superfast", 30},
       {"已把帧率降为 30fps"},
       Step::none,
       figures + "（30fps）；已把帧率降为 30fps"},
  };
  for (const auto& c : cases) {
    Look l{10, 0.9, 0, 0};
    l.recent = c.recent;
    l.kept_up = c.kept_up;
    const Decision d = decide(l, c.at, c.steps, c.may_step);
    EXPECT_EQ(d.wanted ? d.wanted->step : Step::none, c.wanted) << c.name;
    EXPECT_EQ(d.text, c.text) << c.name;
    if (d.wanted) {
      EXPECT_EQ(d.wanted->settings.fps, next_step(c.at).settings.fps) << c.name;
    }
  }
  EXPECT_EQ(step_text({Step::faster_preset, {"ultrafast", 60}}), "已把编码预设降为 ultrafast");
  EXPECT_EQ(step_text({Step::lower_rate, {"ultrafast", 30}}), "已把帧率降为 30fps");
}

// The encoding threads take the best nice this user may give, down to the tuner's "high": as far as
// RLIMIT_NICE reaches without CAP_SYS_NICE, and nothing (but no failure) with a limit of 0.
TEST(EncodingPriority, WhatTheUserMayGive) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  struct Case {
    rlim_t limit;
    int expect;
  };
  struct rlimit hard {};
  ASSERT_EQ(::getrlimit(RLIMIT_NICE, &hard), 0);
  for (const auto& c : {Case{0, 0}, Case{23, -3}, Case{40, kEncodingNiceFloor}}) {
    // A limit above the hard one cannot be set here (a container without CAP_SYS_RESOURCE).
    if (hard.rlim_max != RLIM_INFINITY && c.limit > hard.rlim_max) continue;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      struct rlimit rl {
        c.limit, c.limit
      };
      if (::setpriority(PRIO_PROCESS, 0, 0) != 0 || ::setrlimit(RLIMIT_NICE, &rl) != 0 || ::setgid(65534) != 0 ||
          ::setuid(65534) != 0)
        ::_exit(100);
      const int got = platform::process_control::settle_calling_thread(kEncodingNiceFloor);
      errno = 0;
      const int now = ::getpriority(PRIO_PROCESS, 0);
      ::_exit(got == now ? 50 + got : 99);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 50 + c.expect) << "limit " << c.limit;
  }
  // Root may give the floor itself; the thread is put back afterwards.
  std::thread([] {
    EXPECT_EQ(platform::process_control::settle_calling_thread(kEncodingNiceFloor), kEncodingNiceFloor);
    EXPECT_EQ(platform::process_control::settle_calling_thread(kEncodingNiceFloor), kEncodingNiceFloor);
  }).join();
}

// Never above the game: the encoding threads take the nice of the game while it runs (a stand-in
// under its file name, in this test's own process scope), down to the floor; normal while none
// runs; and a thread that runs higher than that is put down to it.
TEST(EncodingPriority, NeverAboveTheGame) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to raise a thread";
  testing::TempDir dir;
  const auto game = dir / "r5varo.exe";
  std::filesystem::copy_file(std::filesystem::exists("/bin/sleep") ? "/bin/sleep" : "/usr/bin/sleep", game);
  const std::string scope = "pace-" + std::to_string(::getpid());
  ::setenv("VARO_TEST_PROCESS_SCOPE", scope.c_str(), 1);
  struct Case {
    std::optional<int> game;  // none: no game runs
    int thread, expect;
  };
  for (const auto& c : {Case{std::nullopt, 0, 0}, Case{std::nullopt, -5, 0}, Case{0, 0, 0}, Case{0, -10, 0},
                        Case{-4, 0, -4}, Case{-15, 0, kEncodingNiceFloor}, Case{5, -10, 5}}) {
    std::optional<process::Child> stand_in;
    if (c.game) {
      auto made = process::spawn({.program = game,
                                  .args = {"60"},
                                  .env_set = {{"VARO_TEST_PROCESS_SCOPE", scope}},
                                  .pipe_stdin = false,
                                  .pipe_stdout = false,
                                  .pipe_stderr = false});
      ASSERT_TRUE(made) << made.error();
      ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(made->pid()), *c.game), 0);
      stand_in = std::move(*made);
    }
    EXPECT_EQ(game_nice(), c.game);
    int got = 99, now = 99;
    std::thread([&] {
      if (::setpriority(PRIO_PROCESS, 0, c.thread) != 0) return;
      got = raise_encoding_priority("pace-test");
      errno = 0;
      now = ::getpriority(PRIO_PROCESS, 0);
    }).join();
    const std::string what = fmt::format("game {}, thread at {}", c.game ? std::to_string(*c.game) : "none", c.thread);
    EXPECT_EQ(got, c.expect) << what;
    EXPECT_EQ(now, c.expect) << what;
  }
  ::unsetenv("VARO_TEST_PROCESS_SCOPE");
}

// While a session runs its threads and the programs they started follow the game down: when the
// game's priority is given back part of the way, then when the game ends. Nothing goes up.
TEST(EncodingPriority, FollowsTheGameDown) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to raise a thread";
  testing::TempDir dir;
  const auto exe = dir / "r5varo.exe";
  const std::filesystem::path sleep = std::filesystem::exists("/bin/sleep") ? "/bin/sleep" : "/usr/bin/sleep";
  std::filesystem::copy_file(sleep, exe);
  const std::string scope = "pace-follow-" + std::to_string(::getpid());
  ::setenv("VARO_TEST_PROCESS_SCOPE", scope.c_str(), 1);
  auto game = process::spawn({.program = exe,
                              .args = {"60"},
                              .env_set = {{"VARO_TEST_PROCESS_SCOPE", scope}},
                              .pipe_stdin = false,
                              .pipe_stdout = false,
                              .pipe_stderr = false});
  ASSERT_TRUE(game) << game.error();
  ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(game->pid()), -10), 0);
  const auto nice_of = [](int id) {
    errno = 0;
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(id));
  };
  std::thread([&] {
    ASSERT_EQ(::setpriority(PRIO_PROCESS, 0, 0), 0);
    ASSERT_EQ(raise_encoding_priority("pace-test"), -10);
    auto encoder = process::spawn(
        {.program = sleep, .args = {"60"}, .pipe_stdin = false, .pipe_stdout = false, .pipe_stderr = false});
    ASSERT_TRUE(encoder) << encoder.error();
    ASSERT_EQ(nice_of(encoder->pid()), -10);
    GameFollow follow;
    follow.look("pace-test");
    EXPECT_EQ(nice_of(0), -10) << "the game still runs at -10";
    ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(game->pid()), -4), 0);
    GameFollow partly;
    partly.look("pace-test");
    EXPECT_EQ(nice_of(0), -4);
    EXPECT_EQ(nice_of(encoder->pid()), -4);
    game->kill();
    GameFollow ended;
    ended.look("pace-test");
    EXPECT_EQ(nice_of(0), 0);
    EXPECT_EQ(nice_of(encoder->pid()), 0);
  }).join();
  ::unsetenv("VARO_TEST_PROCESS_SCOPE");
}

}  // namespace
}  // namespace varo::media::encode::pace
