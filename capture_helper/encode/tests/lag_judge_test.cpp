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
      // Half the pictures missed: a step down each second it lasts.
      {"lagging", {ok, lag, lag, ok}, ".DD."},
      // Back up after four clean seconds, one step per step taken.
      {"recovers", {lag, lag, ok, ok, ok, ok, ok, ok, ok, ok}, "DD...U...U"},
      // Nothing to give back without a step down first.
      {"no step to undo", {ok, ok, ok, ok, ok, ok, ok, ok, ok}, "........."},
      // A miss restarts the quiet count.
      {"quiet restarts", {lag, ok, ok, ok, slight, ok, ok, ok, ok}, "D.......U"},
      // A step up taken back at once waits twice as long before the next try.
      {"backs off", {lag, ok, ok, ok, ok, lag, ok, ok, ok, ok, ok, ok, ok, ok}, "D...UD.......U"},
  };
  for (const auto& c : cases) EXPECT_EQ(Verdicts(c.seconds), c.verdicts) << c.name;
}

TEST(LagJudge, WindowIsOneSecondOfOfferedPictures) {
  // At 10 fps, 5 encoded with one miss each fill the window: the verdict comes with the 5th.
  LagJudge judge(10);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(judge.Note(1), LagVerdict::None);
  EXPECT_EQ(judge.Note(1), LagVerdict::Overuse);
  // A rate of 0 or less is one picture a window, never a division by zero.
  LagJudge odd(0);
  EXPECT_EQ(odd.Note(1), LagVerdict::Overuse);
}

}  // namespace
}  // namespace lumo::capture
