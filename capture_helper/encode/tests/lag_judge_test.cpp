#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture_helper/encode/lag_judge.hpp"

namespace lumo::capture {
namespace {

// One second at 10 fps: `encoded` pictures taken, `missed` of them each followed by one miss.
struct Second {
  std::uint32_t encoded, missed;
};

std::string Verdicts(const std::vector<Second>& seconds) {
  LagJudge judge(10);
  std::string out;
  for (const auto& s : seconds) {
    char last = '.';
    for (std::uint32_t i = 0; i < s.encoded; ++i) {
      const LagVerdict v = judge.Note(i < s.missed ? 1 : 0);
      if (v == LagVerdict::Overuse) last = 'D';
      if (v == LagVerdict::Underuse) last = 'U';
    }
    out += last;
  }
  return out;
}

TEST(LagJudge, StepsDownOnlyForMissedPicturesAndBackUpAfterQuiet) {
  const Second ok{10, 0}, lag{5, 5}, slight{9, 1};
  struct Case {
    const char* name;
    std::vector<Second> seconds;
    const char* verdicts;
  } cases[] = {
      // A machine that keeps up is never scaled, however long it runs.
      {"keeps up", {ok, ok, ok, ok, ok, ok, ok, ok}, "........"},
      // One miss in a second is noise, not a machine that cannot keep the size.
      {"odd miss", {slight, ok, slight, ok, slight, ok}, "......"},
      // So is one lagging second between clean ones: a stall, not a size it cannot keep.
      {"stall", {ok, lag, ok, lag, ok, lag, ok}, "......."},
      // Half the pictures missed, second after second: a step down every second second.
      {"lagging", {ok, lag, lag, lag, lag, ok}, "..D.D."},
      // Back up after four clean seconds, one step per step taken.
      {"recovers", {lag, lag, lag, lag, ok, ok, ok, ok, ok, ok, ok, ok}, ".D.D...U...U"},
      // Nothing to give back without a step down first.
      {"no step to undo", {ok, ok, ok, ok, ok, ok, ok, ok, ok}, "........."},
      // A miss restarts the quiet count.
      {"quiet restarts", {lag, lag, ok, ok, ok, slight, ok, ok, ok, ok}, ".D.......U"},
      // A step up that lags at once is taken back at once, and the next try waits twice as long.
      {"backs off", {lag, lag, ok, ok, ok, ok, lag, ok, ok, ok, ok, ok, ok, ok, ok}, ".D...UD.......U"},
  };
  for (const auto& c : cases) EXPECT_EQ(Verdicts(c.seconds), c.verdicts) << c.name;
}

TEST(LagJudge, WindowIsOneSecondOfOfferedPictures) {
  // At 10 fps, 5 encoded with one miss each fill a window: the second verdict comes with the 10th.
  LagJudge judge(10);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(judge.Note(1), LagVerdict::None) << i;
  EXPECT_EQ(judge.Note(1), LagVerdict::Overuse);
  // A rate of 0 or less is one picture a window, never a division by zero.
  LagJudge odd(0);
  EXPECT_EQ(odd.Note(1), LagVerdict::None);
  EXPECT_EQ(odd.Note(1), LagVerdict::Overuse);
}

}  // namespace
}  // namespace lumo::capture
