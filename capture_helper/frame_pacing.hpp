#pragma once
// The arithmetic of frame timing, kept apart so it can be checked on its own: the pacing
// rule that thins captured frames to the requested rate, and the grab schedule that puts
// at most one grab into each of its intervals. All times are monotonic, in 100-ns units.

#include <cstdint>

namespace lumo::capture {

// Whether a frame stamped `timestamp` comes too early for `next_due` (0: none yet): more
// than a twentieth of an interval before it.
inline bool TooEarly(std::uint64_t timestamp, std::uint64_t next_due, std::uint64_t interval) {
  return next_due != 0 && timestamp < next_due && next_due - timestamp > interval / 20;
}

// The due time after accepting a frame stamped `timestamp`: on the grid of the first
// accepted frame, skipping the grid points that were missed.
inline std::uint64_t NextDue(std::uint64_t next_due, std::uint64_t timestamp, std::uint64_t interval) {
  if (next_due == 0) return timestamp + interval;
  return next_due + ((timestamp > next_due ? timestamp - next_due : 0) / interval + 1) * interval;
}

// The start of the interval, on the grid through `tick`, that holds `time` (not before `tick`).
inline std::uint64_t IntervalHolding(std::uint64_t tick, std::uint64_t time, std::uint64_t interval) {
  return time <= tick ? tick : tick + (time - tick) / interval * interval;
}

// When to grab: at most one frame per interval, on the grid the pacing rule builds from
// the first frame it takes, so a frame grabbed at an interval's start is never too early.
class GrabSchedule {
 public:
  GrabSchedule(std::uint64_t now, std::uint64_t interval) : tick_(now), interval_(interval) {}

  // The start of the interval grabs are made in now; it ends one interval later.
  std::uint64_t interval_start() const { return tick_; }

  // A frame stamped `stamp` was handed out.
  void Published(std::uint64_t stamp) {
    if (grid_ == 0) {
      // The first frame starts the pacing grid.
      grid_ = stamp;
      published_ = stamp;
    } else {
      // The stamp's interval, a later one than the current when the checks before the
      // grab ran past its end.
      published_ = IntervalHolding(tick_, stamp, interval_);
    }
  }

  // Moves to the interval that holds `now`, or the one after it when that already has its
  // frame; intervals a slow grab overran are skipped. `due` is the session's next due time
  // (0 while it has none), whose grid the schedule follows once known. Returns the new
  // interval's start, to be waited for when it lies ahead.
  std::uint64_t Advance(std::uint64_t now, std::uint64_t due) {
    const std::uint64_t anchor = due != 0 ? due : grid_ != 0 ? grid_ : tick_;
    tick_ = now < anchor ? anchor : IntervalHolding(anchor, now, interval_);
    if (tick_ == published_) tick_ += interval_;
    return tick_;
  }

 private:
  std::uint64_t tick_;
  std::uint64_t interval_;
  std::uint64_t grid_ = 0;       // the first frame's stamp
  std::uint64_t published_ = 0;  // start of the interval of the last frame handed out
};

}  // namespace lumo::capture
