// The comparison rules of the benchmarks, on figures taken from real runs on a loaded machine.
#include "bench/compare.hpp"
#include "bench/frame_counter.hpp"

#include <gtest/gtest.h>

#include <optional>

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

TEST(BenchCompare, ARatioOverRoundsIsTheMedianOfEachRoundsOwn) {
  // Two rounds of each side, the sides' medians 20 and 30 (1.5), while the rounds said 3 and 1.5
  // and a third round 3: the figure is 3.
  EXPECT_NEAR(*median_of_rounds({30.0 / 10, 30.0 / 20, 90.0 / 30}), 3.0, 1e-9);
  EXPECT_NEAR(*median_of_rounds({1.0, 2.0}), 1.5, 1e-9);
  // A refused round counts in no median; no round at all gives no figure.
  EXPECT_NEAR(*median_of_rounds({std::nullopt, 1.2, 1.4}), 1.3, 1e-9);
  EXPECT_FALSE(median_of_rounds({std::nullopt, std::nullopt}));
  EXPECT_FALSE(median_of_rounds({}));
}

TEST(BenchCompare, DistinctPicturesPerSecondNeverOutrunTheSource) {
  // A 60 s recording of a 60 fps source whose file holds 62.7 s of pictures (what came before the
  // bench's clock started and after the stop): over the wall time it read 62.7 a second.
  const std::vector<std::uint16_t> every(3762, 0);
  std::vector<std::uint16_t> counters(3762);
  for (std::size_t i = 0; i < counters.size(); ++i) counters[i] = static_cast<std::uint16_t>(i);
  EXPECT_NEAR(distinct_per_second(count_pictures(counters), 60), 60.0, 1e-9);
  // Every other picture a repeat: half the source rate.
  for (std::size_t i = 0; i < counters.size(); ++i) counters[i] = static_cast<std::uint16_t>(i / 2);
  EXPECT_NEAR(distinct_per_second(count_pictures(counters), 60), 30.0, 1e-9);
  EXPECT_EQ(distinct_per_second(count_pictures(every), 60), 60.0 / 3762);
  EXPECT_EQ(distinct_per_second(count_pictures({}), 60), 0.0);
}

TEST(BenchCompare, ARunWhoseEncoderScaledDownIsRefused) {
  struct SizeCase {
    const char* what;
    SizeCounts units;
    bool refused;
  };
  const SizeCase cases[] = {
      // The balanced column that reported 1920x1080 while two thirds of its frames were smaller.
      {"a third each at 1080p, 720p and 540p", {{{1920, 1080}, 160}, {{1280, 720}, 160}, {{960, 540}, 160}}, true},
      {"one access unit scaled", {{{1920, 1080}, 479}, {{1280, 720}, 1}}, true},
      {"every access unit at the asked size", {{{1920, 1080}, 480}}, false},
      {"all at one smaller size", {{{1280, 720}, 480}}, true},
      {"nothing encoded", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string why = size_refusal(c.units, 1920, 1080);
    EXPECT_EQ(!why.empty(), c.refused) << why;
  }
  EXPECT_NE(size_refusal({{{1920, 1080}, 160}, {{1280, 720}, 320}}, 1920, 1080).find("320 of 480"), std::string::npos);
}
