#include "capture_helper/frame_pacing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace lumo::capture {
namespace {

constexpr std::uint64_t kInterval = 166'666;  // 60 fps

TEST(FramePacing, DueTimesStayOnTheFirstFramesGrid) {
  struct Case {
    std::uint64_t next_due, timestamp, want;
  } cases[] = {
      {0, 1'000'000, 1'166'666},          // the first frame starts the grid
      {1'166'666, 1'166'666, 1'333'332},  // on time
      {1'166'666, 1'250'000, 1'333'332},  // late within its interval
      {1'166'666, 1'500'000, 1'666'664},  // two grid points missed: skipped
  };
  for (const auto& c : cases) EXPECT_EQ(NextDue(c.next_due, c.timestamp, kInterval), c.want) << c.timestamp;
  EXPECT_FALSE(TooEarly(1'000'000, 0, kInterval));
  EXPECT_FALSE(TooEarly(1'166'666 - kInterval / 20, 1'166'666, kInterval));  // 5 % early is accepted
  EXPECT_TRUE(TooEarly(1'166'666 - kInterval / 20 - 1, 1'166'666, kInterval));
}

// Frames arriving 144 times a second thin out to the requested 60 on the grid.
TEST(FramePacing, AFasterSourceIsThinnedToTheRate) {
  std::uint64_t next_due = 0;
  int accepted = 0;
  for (std::uint64_t t = 10'000'000; t < 10'000'000 + 10'000'000; t += 10'000'000 / 144)
    if (!TooEarly(t, next_due, kInterval)) {
      next_due = NextDue(next_due, t, kInterval);
      ++accepted;
    }
  EXPECT_NEAR(accepted, 60, 1);
}

TEST(FramePacing, GrabScheduleKeepsOneFramePerInterval) {
  const std::uint64_t t0 = 1'000'000;
  GrabSchedule s(t0, kInterval);
  // Nothing changed in the first interval: the next one follows at once.
  EXPECT_EQ(s.Advance(t0 + kInterval, 0), t0 + kInterval);
  // The first frame starts the grid; its interval has its frame, so the next grab waits.
  const std::uint64_t first = t0 + kInterval + 700;
  s.Published(first);
  EXPECT_EQ(s.Advance(first + 3'000, 0), first + kInterval);
  // The session's due time takes over the grid.
  const std::uint64_t due = first + 2 * kInterval;
  EXPECT_EQ(s.Advance(first + kInterval + 10, due), due);
  // A grab whose checks ran past its interval's end counts for the interval it is stamped in.
  s.Published(due + kInterval + 20);
  EXPECT_EQ(s.Advance(due + kInterval + 5'000, due + 2 * kInterval), due + 2 * kInterval);
  // A slow grab overran two intervals: they are skipped, the present one is grabbed in.
  s.Published(due + 2 * kInterval + 10);
  EXPECT_EQ(s.Advance(due + 4 * kInterval + 9, due + 3 * kInterval), due + 4 * kInterval);
}

// The grab schedule and the pacing rule together, with checks and grabs that sometimes
// take longer than a whole interval and a session that sees each frame late or soon: no
// frame is ever thrown away as too early, and only intervals a slow grab overran go
// without a frame.
TEST(FramePacing, ScheduledGrabsAreNeverTooEarly) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::uint64_t> check(0, kInterval / 4), slow_check(0, 3 * kInterval / 2),
      grab(kInterval / 50, kInterval / 3), take(0, kInterval / 2);
  std::bernoulli_distribution busy(0.05);
  const std::uint64_t begin = 1'000'000'000, end = begin + 10'000 * kInterval;
  std::uint64_t now = begin, pace = 0;
  GrabSchedule schedule(begin, kInterval);
  std::uint64_t next_due = 0, last = 0;
  int accepted = 0, early = 0;
  while (now < end) {
    now += busy(rng) ? slow_check(rng) : check(rng);
    const std::uint64_t start = now;
    now += grab(rng);
    schedule.Published(start);
    if (TooEarly(start, next_due, kInterval) || (last != 0 && start <= last)) {
      ++early;
    } else {
      next_due = NextDue(next_due, start, kInterval);
      last = start;
      ++accepted;
    }
    // The grab thread sees the session's due time only once the session has taken the frame.
    if (now >= start + take(rng)) pace = next_due;
    now = std::max(now, schedule.Advance(now, pace));
  }
  EXPECT_EQ(early, 0);
  EXPECT_GT(accepted, 9'500);
}

}  // namespace
}  // namespace lumo::capture
