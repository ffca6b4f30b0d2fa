// The comparison rules of the benchmarks, on figures taken from real runs on a loaded machine.
#include "bench/compare.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <vector>

using namespace varo::bench;

namespace {

struct Case {
  const char* what;
  double a_cpu, a_fps, b_cpu, b_fps;
  std::optional<double> cpu_ratio, per_frame_ratio;
};

}  // namespace

TEST(BenchCompare, ARatioOfUnequalWorkIsRefused) {
  const Case cases[] = {
      // The helper kept 32 distinct frames a second while ffmpeg fell to 18: its CPU reads 1.29
      // times ffmpeg's, yet each of its frames costs 0.73 of one of ffmpeg's.
      {"helper 32 fps, ffmpeg 18 fps", 120, 32, 93, 18, std::nullopt, (120.0 / 32) / (93.0 / 18)},
      {"both at 60", 150, 60, 100, 60, 1.5, 1.5},
      // 10 % apart is still equal work; a little more is not.
      {"54 against 60", 90, 54, 100, 60, 0.9, (90.0 / 54) / (100.0 / 60)},
      {"53.9 against 60", 90, 53.9, 100, 60, std::nullopt, (90.0 / 53.9) / (100.0 / 60)},
      {"the order does not matter", 100, 60, 90, 53.9, std::nullopt, (100.0 / 60) / (90.0 / 53.9)},
      // A side that delivered nothing gives no figure at all.
      {"no frames on one side", 80, 0, 100, 60, std::nullopt, std::nullopt},
      {"a reference that cost nothing", 80, 60, 0, 60, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = cpu_ratio(c.a_cpu, c.a_fps, c.b_cpu, c.b_fps);
    ASSERT_EQ(r.has_value(), c.cpu_ratio.has_value());
    if (r) {
      EXPECT_NEAR(*r, *c.cpu_ratio, 1e-9);
    }
    const auto p = per_frame_ratio(c.a_cpu, c.a_fps, c.b_cpu, c.b_fps);
    ASSERT_EQ(p.has_value(), c.per_frame_ratio.has_value());
    if (p) {
      EXPECT_NEAR(*p, *c.per_frame_ratio, 1e-9);
    }
  }
}

TEST(BenchCompare, CpuPerFrameIsMillisecondsOfOneCore) {
  EXPECT_NEAR(*cpu_ms_per_frame(100, 50), 20.0, 1e-9);  // a whole core for 50 frames: 20 ms each
  EXPECT_NEAR(*cpu_ms_per_frame(0, 30), 0.0, 1e-9);
  EXPECT_FALSE(cpu_ms_per_frame(50, 0));
  EXPECT_FALSE(cpu_ms_per_frame(-1, 30));
}

TEST(BenchCompare, RatiosAreTakenRoundByRoundBeforeTheMedian) {
  using R = std::vector<std::optional<double>>;
  struct RoundsCase {
    const char* what;
    R a, b;
    std::optional<double> median;
  };
  const RoundsCase cases[] = {
      // First paints of a start-up run on a shared machine: the reference's busy rounds are the
      // program's quiet ones. Each side's median alone gives 620 / 530 = 1.17; four rounds of five
      // say about 1.5.
      {"busy rounds fall on different sides", R{620, 910, 430, 610, 980}, R{410, 590, 280, 530, 640}, 980.0 / 640},
      {"an even count takes the middle two", R{200, 300, 400, 600}, R{100, 100, 100, 100}, 3.5},
      {"one round", R{120}, R{100}, 1.2},
      // A round in which either side gave no figure leaves none for the whole run.
      {"a round without the program's figure", R{620, std::nullopt, 430}, R{410, 590, 280}, std::nullopt},
      {"a round without the reference's figure", R{620, 910, 430}, R{410, 590, std::nullopt}, std::nullopt},
      {"a reference that took no time", R{620}, R{0}, std::nullopt},
      {"rounds that do not pair up", R{620, 910}, R{410}, std::nullopt},
      {"no rounds", R{}, R{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto m = median_of_ratios(c.a, c.b);
    ASSERT_EQ(m.has_value(), c.median.has_value());
    if (m) {
      EXPECT_NEAR(*m, *c.median, 1e-9);
    }
  }
}

TEST(BenchCompare, EachRoundTurnsTheOrderOfTheSidesRound) {
  // Three sides over two rounds: 0 1 2, then 2 1 0; every side runs first once.
  std::vector<std::size_t> order;
  for (std::size_t round = 0; round < 2; ++round)
    for (std::size_t i = 0; i < 3; ++i) order.push_back(side_in_round(round, i, 3));
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 2, 1, 0}));
}
