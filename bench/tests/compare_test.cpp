// The comparison rules of the benchmarks, on figures taken from real runs on a loaded machine, and
// the measures they take of the processes they compare.
#include "bench/compare.hpp"
#include "bench/frame_counter.hpp"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

#include "bench/bench_process.hpp"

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

TEST(BenchCompare, AColumnWithPicturesScaledDownIsRefused) {
  struct SizeCase {
    const char* what;
    std::map<std::pair<int, int>, int> units;
    std::optional<std::string> refusal;
  };
  const SizeCase cases[] = {
      {"all at the asked size", {{{1920, 1080}, 480}}, std::nullopt},
      // What a balanced run under load gave: two thirds of its frames at 720p or 540p.
      {"balanced under load",
       {{{1920, 1080}, 160}, {{1280, 720}, 200}, {{960, 540}, 120}},
       "320 of 480 pictures encoded at 960x540, 1280x720, not 1920x1080"},
      {"one picture is enough",
       {{{1920, 1080}, 479}, {{1280, 720}, 1}},
       "1 of 480 pictures encoded at 1280x720, not 1920x1080"},
      {"nothing at the asked size", {{{1280, 720}, 5}}, "5 of 5 pictures encoded at 1280x720, not 1920x1080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(scaled_down(c.units, 1920, 1080), c.refusal);
  }
}

TEST(BenchCompare, APeakRssIsTheChildsOwnNotTheSpawningBenchs) {
  // The bench holds its source pictures (hundreds of MiB) when it starts a helper or ffmpeg.
  std::vector<char> held(256u << 20);
  for (std::size_t i = 0; i < held.size(); i += 4096) held[i] = 1;
  char sleep_arg[] = "sleep", time_arg[] = "0.5";
  char* argv[] = {sleep_arg, time_arg, nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
  PeakProcessRss peak(pid);
  int status = 0;
  rusage usage{};
  ASSERT_EQ(wait4(pid, &status, 0, &usage), pid);
  const long sampled_kb = peak.stop();
  EXPECT_GT(sampled_kb, 0);
  EXPECT_LT(sampled_kb, 32 * 1024) << "the child's own pages only";
  volatile char keep = held[held.size() / 2];
  (void)keep;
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

TEST(BenchCompare, ARepeatIsTheRecordingsOnlyWhereTheSourceDrewANewPicture) {
  using std::chrono::milliseconds;
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1));
  // The source drew counters `from`..`to` one per 16 ms, less those in `missed`.
  auto drawings = [&](int from, int to, std::vector<int> missed) {
    Stamps s;
    for (int c = from; c <= to; ++c)
      if (std::find(missed.begin(), missed.end(), c) == missed.end())
        s[static_cast<std::uint16_t>(c)].push_back(t0 + milliseconds(16 * c));
    return s;
  };
  struct SplitCase {
    const char* what;
    Stamps stamps;
    std::vector<std::uint16_t> file;
    std::size_t drawn, source, own;
  };
  const SplitCase cases[] = {
      {"every picture drawn and kept", drawings(0, 9, {}), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 10, 0, 0},
      // The file holds 3 twice and lacks 4, which the source drew: the recording's repeat.
      {"a drawn picture lost to a repeat", drawings(0, 9, {}), {0, 1, 2, 3, 3, 5, 6, 7, 8, 9}, 10, 0, 1},
      // The source skipped a tick: the repeat had nothing new to show.
      {"the source missed a tick", drawings(0, 10, {4}), {0, 1, 2, 3, 3, 5, 6, 7, 8, 9}, 9, 1, 0},
      {"one of each", drawings(0, 10, {7}), {0, 1, 1, 3, 4, 5, 6, 6, 8, 9}, 9, 1, 1},
      // Drawings after the file's last picture (the source ran on during the save) are not the span's.
      {"drawings after the span", drawings(0, 40, {}), {0, 1, 2, 2, 4}, 5, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto s = split_repeats(c.stamps, c.file, t0 + std::chrono::hours(1));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->drawn, c.drawn);
    EXPECT_EQ(s->source, c.source);
    EXPECT_EQ(s->own, c.own);
  }
  // A counter that came round again: the span is the latest drawing of the file's last picture
  // before the save and the latest of its first before that, not the first time round.
  Stamps wrapped = drawings(0, 4, {});
  for (int c = 0; c <= 4; ++c)
    wrapped[static_cast<std::uint16_t>(c)].push_back(t0 + std::chrono::minutes(20) + milliseconds(16 * c));
  const auto w = split_repeats(wrapped, {0, 1, 2, 3, 4}, t0 + std::chrono::hours(1));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->drawn, 5u);
  EXPECT_NEAR(w->span_seconds, 0.064, 1e-9);
  // Pictures the source never drew by the save, or a file of one picture, give no split.
  EXPECT_FALSE(split_repeats(drawings(0, 4, {}), {0, 1, 2, 3, 9}, t0 + std::chrono::hours(1)));
  EXPECT_FALSE(split_repeats(drawings(0, 4, {}), {0, 1, 2}, t0));
  EXPECT_FALSE(split_repeats(drawings(0, 4, {}), {3}, t0 + std::chrono::hours(1)));
}

TEST(BenchCompare, TheMemorySamplersCpuIsItsOwnNotTheColumns) {
  // Each sample costs 2 ms of the sampling thread's CPU; the column meanwhile spins 200 ms of its own.
  std::atomic<int> samples{0};
  PeakRss peak([&] {
    ++samples;
    const double until = thread_cpu_seconds() + 0.002;
    while (thread_cpu_seconds() < until) {
    }
    return 1L;
  });
  const double spin_until = thread_cpu_seconds() + 0.2;
  while (thread_cpu_seconds() < spin_until) {
  }
  for (int i = 0; i < 6000 && samples.load() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(samples.load(), 4);
  peak.stop();
  // The first sample and the last run in the caller's thread, the rest in the sampler's.
  const int in_sampler = samples.load() - 2;
  EXPECT_GE(peak.sampler_cpu_seconds(), 0.002 * in_sampler);
  EXPECT_LT(peak.sampler_cpu_seconds(), 0.2) << "the column's spin is not the sampler's";
}
