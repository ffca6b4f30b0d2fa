// The comparison rules of the benchmarks, on figures taken from real runs on a loaded machine.
#include "bench/compare.hpp"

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
