#include "capture_helper/encode/lag_judge.hpp"

#include <algorithm>

namespace lumo::capture {

namespace {
// More than a tenth of the pictures missed is a machine that cannot keep the size; an odd miss is a
// scheduler's hiccup, and so is one second of it: a stall on a busy machine is not a size it
// cannot keep.
constexpr std::uint32_t kMissedShare = 10;
constexpr std::uint32_t kLaggingWindows = 2;
// Windows without a miss before a step back up; doubled each time a step up had to be taken
// back at once, so a size the machine nearly holds is not tried every few seconds.
constexpr std::uint32_t kFirstQuietWindows = 4;
constexpr std::uint32_t kMostQuietWindows = 64;
// More steps than the stack has between full size and its floor; past it, a machine lagging
// at the floor asks for nothing it could be given.
constexpr std::uint32_t kMostStepsDown = 32;
}  // namespace

LagJudge::LagJudge(std::int32_t fps)
    : window_(static_cast<std::uint32_t>(std::max<std::int32_t>(1, fps))), quiet_needed_(kFirstQuietWindows) {}

LagVerdict LagJudge::Note(std::uint32_t missed) {
  offered_ += 1 + missed;
  missed_ += missed;
  if (offered_ < window_) return LagVerdict::None;
  const bool lagging = missed_ * kMissedShare > offered_;
  const bool clean = missed_ == 0;
  offered_ = missed_ = 0;
  if (lagging) {
    quiet_windows_ = 0;
    // A step up that lags at once is taken back without waiting for a second window.
    if (!just_went_up_ && ++lagging_windows_ < kLaggingWindows) return LagVerdict::None;
    if (just_went_up_) quiet_needed_ = std::min(quiet_needed_ * 2, kMostQuietWindows);
    just_went_up_ = false;
    lagging_windows_ = 0;
    steps_down_ = std::min(steps_down_ + 1, kMostStepsDown);
    return LagVerdict::Overuse;
  }
  just_went_up_ = false;
  lagging_windows_ = 0;
  if (!clean) {
    quiet_windows_ = 0;
    return LagVerdict::None;
  }
  if (steps_down_ == 0 || ++quiet_windows_ < quiet_needed_) return LagVerdict::None;
  quiet_windows_ = 0;
  --steps_down_;
  just_went_up_ = true;
  return LagVerdict::Underuse;
}

}  // namespace lumo::capture
