#pragma once
// When the share's own capture grabs the screen: one picture per frame interval, the intervals on
// one grid from the session's start. A grab on a fixed tick would be late by the tick's phase
// against the program drawing the screen (anything up to a whole interval); where the screen tells
// when it was drawn, the picture is grabbed as soon as something was drawn in the interval, and at
// the interval's end when nothing was (the pointer moves without drawing). A screen that cannot
// tell is grabbed at each interval's start. Kept apart from the capture loop so that it can be
// checked without a clock.
#include <chrono>

namespace varo::media::capture {

class GrabPacer {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Phase {
    Wait,  // the interval has its picture: wait until `until`, the next one's start
    Open,  // grab once something is drawn, until `until`, the interval's end
    Due,   // the interval ended without a picture: grab now
  };
  struct State {
    Phase phase;
    Clock::time_point until;
  };

  // The first interval starts at `start`; `taken` when its picture went in already.
  GrabPacer(Clock::time_point start, Clock::duration interval, bool taken)
      : start_(start), interval_(interval), taken_(taken) {}

  // Where the schedule stands at `now`. Intervals are never skipped while the loop is at most
  // three behind (the pictures it missed follow back to back); further behind, the schedule starts
  // again at `now`.
  State at(Clock::time_point now) {
    if (taken_) {
      if (now < start_ + interval_) return {Phase::Wait, start_ + interval_};
      start_ += interval_;
      if (now - start_ > 3 * interval_) start_ = now;
      taken_ = false;
    }
    if (now >= start_ + interval_) return {Phase::Due, start_ + interval_};
    return {Phase::Open, start_ + interval_};
  }

  // The present interval has its picture.
  void grabbed() { taken_ = true; }

  Clock::time_point interval_start() const { return start_; }

 private:
  Clock::time_point start_;
  Clock::duration interval_;
  bool taken_;
};

}  // namespace varo::media::capture
