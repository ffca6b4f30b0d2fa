#include "app/watchdog.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "app/tests/sys_test_env.hpp"
#include "core/process.hpp"
#include "core/threads.hpp"

namespace varo::watchdog {
namespace {

using namespace std::chrono_literals;

struct FakeClock : Clock {
  std::chrono::steady_clock::time_point t{std::chrono::hours(1000)};
  std::chrono::steady_clock::time_point now() override { return t; }
  void sleep_for(std::chrono::seconds d) override { t += d; }
};

struct FakeReader : ProcessReader {
  std::optional<std::uint64_t> own = 0;
  std::vector<ChildSample> kids;
  std::uint64_t count = 10;
  std::vector<ThreadSample> list;
  std::uint64_t ws = 0;
  std::optional<std::uint64_t> own_cpu_time() override { return own; }
  std::vector<ChildSample> children() override { return kids; }
  std::uint64_t thread_count() override { return count; }
  std::vector<ThreadSample> threads() override { return list; }
  std::uint64_t working_set_bytes() override { return ws; }
};

constexpr std::uint64_t kMs = 10'000;  // 100-ns units per millisecond

struct Line {
  std::string level, msg;
};

// A watchdog on a fake clock and fake readings; `enabled` and `procs` can be changed between cycles.
struct Rig {
  FakeClock* clock;
  FakeReader* reader;
  std::vector<Line> lines;
  bool enabled = true;
  std::optional<std::string> procs = "1";
  std::unique_ptr<Watchdog> wd;

  Rig() {
    auto c = std::make_unique<FakeClock>();
    auto r = std::make_unique<FakeReader>();
    clock = c.get();
    reader = r.get();
    Deps d;
    d.clock = std::move(c);
    d.reader = std::move(r);
    d.enabled = [this] { return enabled; };
    d.log = [this](std::string_view l, std::string_view m) { lines.push_back({std::string(l), std::string(m)}); };
    d.processors_env = [this] { return procs; };
    wd = std::make_unique<Watchdog>(std::move(d));
    wd->start();
    start = clock->t;
  }
  // One cycle, then the sleep it asked for.
  std::chrono::seconds step() {
    auto s = wd->cycle();
    clock->sleep_for(s);
    return s;
  }
  // Skips the reset pass of the first cycle.
  void prime() {
    step();
    lines.clear();
  }
  std::vector<Line> take() { return std::exchange(lines, {}); }
  std::chrono::steady_clock::duration elapsed() const { return clock->t - start; }
  std::chrono::steady_clock::time_point start;
};

TEST(Watchdog, StartLineIsLoggedOnceAlsoWhenSwitchedOffAndNothingElseWhileOff) {
  Rig rig;
  rig.enabled = false;
  ASSERT_EQ(rig.lines.size(), 1u);
  EXPECT_EQ(rig.lines[0].level, "info");
  EXPECT_EQ(rig.lines[0].msg,
            "心跳监测已启动（常规 300s 一行；越阈线：自身 5% / 子进程合计 5% / 线程 +20，触发后 60s 密集 3600s）");
  rig.take();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.step(), 300s);
  EXPECT_TRUE(rig.lines.empty());
}

TEST(Watchdog, FirstCycleIsSilentSecondWritesTheHeartbeat) {
  Rig rig;
  rig.take();
  rig.procs = "4";
  rig.reader->kids = {{"webkitwebprocess", 10, 0}, {"bash", 11, 5 * kMs}};
  rig.reader->count = 30;
  rig.reader->ws = 200ull << 20 | 12345;
  EXPECT_EQ(rig.step(), 300s);
  EXPECT_TRUE(rig.lines.empty());

  rig.reader->own = 6000 * kMs;  // 6 s of CPU over 300 s on 4 processors
  rig.reader->kids = {{"webkitwebprocess", 10, 12'000 * kMs}, {"lumo-capture", 12, 900 * kMs}, {"bash", 11, 5 * kMs}};
  EXPECT_EQ(rig.step(), 300s);
  auto lines = rig.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, "info");
  EXPECT_EQ(lines[0].msg,
            "心跳 自身=0.5% webview=1.0%(1) capture=0.0%(1) tunnel=0.0%(0) encoder=0.0%(0) 其他=0.0%(1) "
            "线程=30 WS=200MB 运行=5m");
}

TEST(Watchdog, IntervalLimitsDecideBetweenHeartbeatAndResetPass) {
  struct Case {
    bool dense;
    std::chrono::milliseconds gap;
    bool heartbeat;
  } cases[] = {{false, 420'000ms, true}, {false, 420'001ms, false}, {true, 180'000ms, true}, {true, 180'001ms, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gap.count());
    Rig rig;
    rig.prime();
    if (c.dense) {
      rig.reader->own = 300'000 * kMs;  // a crossing opens the dense window
      rig.step();
      ASSERT_TRUE(rig.wd->dense());
      rig.take();
    }
    const auto base = rig.clock->t;
    rig.wd->cycle();  // one comparable cycle sets the instant we measure the gap from
    rig.take();
    rig.clock->t = base + c.gap;
    const auto sleep = rig.wd->cycle();
    auto lines = rig.take();
    ASSERT_EQ(lines.size(), 1u);
    if (c.heartbeat) {
      EXPECT_TRUE(lines[0].msg.starts_with("心跳 ")) << lines[0].msg;
    } else {
      EXPECT_EQ(lines[0].msg, "检测到长时间采样间隔（可能休眠/挂起），重置差分基线");
      EXPECT_EQ(sleep, 300s);
    }
  }
}

TEST(Watchdog, ThresholdDecisionsAndTheOneReasonReported) {
  struct Case {
    const char* name;
    std::int64_t growth;
    std::uint64_t own_ms;  // CPU ms over a 300 s cycle on one processor: 15000 ms is 5.0 %
    std::uint64_t child_ms;
    const char* level;
    const char* bracket;  // "" for none
  } cases[] = {
      {"quiet", 0, 0, 0, "info", ""},
      {"19 threads", 19, 0, 0, "info", ""},
      {"20 threads", 20, 0, 0, "warn", " [线程数增长越阈]"},
      {"own just below", 0, 14'999, 0, "info", ""},
      {"own exactly 5.0", 0, 15'000, 0, "warn", " [自身 CPU 越阈]"},
      {"children exactly 5.0", 0, 0, 15'000, "warn", " [子进程 CPU 越阈]"},
      {"all three: threads win", 25, 30'000, 30'000, "warn", " [线程数增长越阈]"},
      {"own and children: own wins", 0, 30'000, 30'000, "warn", " [自身 CPU 越阈]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.reader->kids = {{"ffmpeg", 7, 0}};
    rig.prime();
    rig.step();  // the baseline is taken by the first comparable cycle
    rig.take();
    rig.reader->count += static_cast<std::uint64_t>(c.growth);
    *rig.reader->own += c.own_ms * kMs;
    rig.reader->kids[0].cpu_time += c.child_ms * kMs;
    const auto sleep = rig.step();
    auto lines = rig.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, c.level);
    const std::string b = c.bracket;
    if (b.empty()) {
      EXPECT_EQ(lines[0].msg.find(" ["), std::string::npos) << lines[0].msg;
      EXPECT_EQ(sleep, 300s);
    } else {
      EXPECT_TRUE(lines[0].msg.ends_with(b)) << lines[0].msg;
      EXPECT_EQ(sleep, 60s);
      EXPECT_NE(lines[0].msg.find(" 线程Top:"), std::string::npos);
    }
  }
}

TEST(Watchdog, DenseWindowKeepsItsEndFallsBackAndEnds) {
  Rig rig;
  rig.prime();
  auto cross = [&] { *rig.reader->own += 300'000 * kMs; };

  cross();  // crossing at elapsed 300 s opens the window to 3900 s
  EXPECT_EQ(rig.step(), 60s);
  auto l = rig.take();
  EXPECT_EQ(l[0].level, "warn");
  EXPECT_TRUE(l[0].msg.ends_with(" [自身 CPU 越阈]"));
  EXPECT_EQ(rig.wd->dense_window_end(), 300u + 3600u);

  cross();  // still crossing inside the window: no reason, window not extended
  EXPECT_EQ(rig.step(), 60s);
  l = rig.take();
  EXPECT_EQ(l[0].level, "warn");
  EXPECT_EQ(l[0].msg.find(" ["), std::string::npos);
  EXPECT_NE(l[0].msg.find(" 线程Top:"), std::string::npos);
  EXPECT_EQ(rig.wd->dense_window_end(), 3900u);

  EXPECT_EQ(rig.step(), 60s);  // below the thresholds inside the window
  l = rig.take();
  EXPECT_EQ(l[0].level, "info");
  EXPECT_TRUE(l[0].msg.ends_with(" [密集窗口内已回落]")) << l[0].msg;
  EXPECT_NE(l[0].msg.find(" 线程Top:"), std::string::npos);
  EXPECT_TRUE(rig.wd->dense());

  while (rig.elapsed() < 3900s) {
    EXPECT_EQ(rig.step(), 60s);
    rig.take();
  }
  EXPECT_EQ(rig.step(), 300s);  // first cycle after the window, below the thresholds
  l = rig.take();
  EXPECT_EQ(l[0].level, "info");
  EXPECT_TRUE(l[0].msg.ends_with(" [密集监测结束]")) << l[0].msg;
  EXPECT_EQ(l[0].msg.find("线程Top"), std::string::npos);
  EXPECT_FALSE(rig.wd->dense());
}

TEST(Watchdog, CrossingAfterTheWindowOpensANewOneWithTheReasonAgain) {
  Rig rig;
  rig.prime();
  *rig.reader->own += 300'000 * kMs;
  rig.step();
  rig.take();
  const auto first_end = rig.wd->dense_window_end();
  while (rig.elapsed() < std::chrono::seconds(first_end)) {
    *rig.reader->own += 60'000 * kMs;
    rig.step();
    rig.take();
  }
  *rig.reader->own += 60'000 * kMs;
  EXPECT_EQ(rig.step(), 60s);
  auto l = rig.take();
  EXPECT_EQ(l[0].level, "warn");
  EXPECT_TRUE(l[0].msg.ends_with(" [自身 CPU 越阈]")) << l[0].msg;
  EXPECT_GT(rig.wd->dense_window_end(), first_end);
}

TEST(Watchdog, ResetPassRebasesChildrenAndThreadsButKeepsBaselineAndDenseState) {
  Rig rig;
  rig.reader->kids = {{"ffmpeg", 7, 100 * kMs}};
  rig.reader->list = {{50 * kMs, 101, "main"}};
  rig.prime();
  rig.reader->count = 40;  // the baseline of the first comparable cycle
  rig.step();
  rig.take();
  ASSERT_EQ(rig.wd->thread_baseline(), 40u);

  rig.reader->kids = {{"ffmpeg", 8, 900 * kMs}};
  rig.reader->count = 70;
  rig.clock->t += 2h;  // a suspended machine
  EXPECT_EQ(rig.step(), 300s);
  auto l = rig.take();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].msg, "检测到长时间采样间隔（可能休眠/挂起），重置差分基线");
  EXPECT_EQ(rig.wd->child_times(), (std::map<std::uint32_t, std::uint64_t>{{8, 900 * kMs}}));
  EXPECT_TRUE(rig.wd->thread_times().empty());
  EXPECT_EQ(rig.wd->thread_baseline(), 40u);

  rig.step();  // the next cycle compares again: 30 threads above the kept baseline
  l = rig.take();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_TRUE(l[0].msg.ends_with(" [线程数增长越阈]")) << l[0].msg;
}

TEST(Watchdog, SwitchedOffForLongThenOnTakesAResetPassFirst) {
  Rig rig;
  rig.prime();
  rig.enabled = false;
  rig.step();
  rig.step();
  EXPECT_TRUE(rig.lines.empty());
  rig.enabled = true;
  rig.step();
  auto l = rig.take();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].msg, "检测到长时间采样间隔（可能休眠/挂起），重置差分基线");
  rig.step();
  l = rig.take();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_TRUE(l[0].msg.starts_with("心跳 "));
}

TEST(Watchdog, FailedOwnReadGivesZeroThenAResetPass) {
  Rig rig;
  rig.prime();
  rig.reader->own.reset();
  rig.step();
  auto l = rig.take();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_TRUE(l[0].msg.starts_with("心跳 自身=0.0%"));
  rig.reader->own = 5;
  rig.step();
  l = rig.take();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].msg, "检测到长时间采样间隔（可能休眠/挂起），重置差分基线");
}

TEST(Watchdog, ChildrenFirstSeenAddNothingAndExitedOnesAreDropped) {
  Rig rig;
  rig.reader->kids = {{"cloudflared", 5, 0}, {"ffmpeg", 6, 0}};
  rig.prime();
  rig.reader->kids = {{"cloudflared", 5, 3000 * kMs}, {"cloudflared", 9, 99'000 * kMs}};
  rig.step();
  auto l = rig.take();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_NE(l[0].msg.find("tunnel=1.0%(2) encoder=0.0%(0)"), std::string::npos) << l[0].msg;
  EXPECT_EQ(rig.wd->child_times(), (std::map<std::uint32_t, std::uint64_t>{{5, 3000 * kMs}, {9, 99'000 * kMs}}));
}

TEST(Watchdog, TopThreadsAreRankedByShareThenTidAndCutToFive) {
  Rig rig;
  const std::string d32(32, 'x');
  const std::string d33 = std::string(32, 'y') + "z";
  rig.reader->list = {{0, 7, "a"}, {0, 3, std::nullopt}, {0, 5, d32}, {0, 4, d33}, {0, 9, "b"}, {0, 2, "c"}};
  rig.prime();
  rig.step();
  rig.take();
  // 3 s and 6 s over 300 s; the rest equal; 11 is new.
  rig.reader->list = {{3000 * kMs, 7, "a"}, {0, 3, std::nullopt}, {6000 * kMs, 5, d32},  {0, 4, d33},
                      {0, 9, "b"},          {0, 2, "c"},          {500 * kMs, 11, "new"}};
  *rig.reader->own += 300'000 * kMs;
  rig.step();
  auto l = rig.take();
  ASSERT_EQ(l.size(), 1u);
  const std::string expected = " 线程Top: 5=2.0%(" + d32 + ") 7=1.0%(a) 2=0.0%(c) 3=0.0% 4=0.0%(" +
                               std::string(32, 'y') + "\u2026) [自身 CPU 越阈]";
  EXPECT_TRUE(l[0].msg.ends_with(expected)) << l[0].msg;
}

TEST(Watchdog, SmallTables) {
  struct Up {
    std::uint64_t secs;
    const char* text;
  } ups[] = {{0, "0s"}, {59, "59s"}, {60, "1m"}, {3599, "59m"}, {3600, "1h0m"}, {7325, "2h2m"}};
  for (const auto& u : ups) EXPECT_EQ(format_uptime(u.secs), u.text) << u.secs;

  struct Procs {
    std::optional<std::string> v;
    std::uint64_t n;
  } procs[] = {{std::nullopt, 1}, {"", 1},   {"0", 1},  {"-4", 1},  {"abc", 1},
               {"4x", 1},         {" 4", 1}, {"+8", 8}, {"16", 16}, {"99999999999999999999", 1},
               {"+", 1}};
  for (const auto& p : procs) EXPECT_EQ(parse_processor_count(p.v), p.n) << p.v.value_or("<none>");

  struct Cat {
    const char* name;
    Category c;
  } cats[] = {{"webkitwebprocess", Category::Webview},
              {"webkitnetworkprocess", Category::Webview},
              {"msedgewebview2.exe", Category::Webview},
              {"lumo-capture", Category::Capture},
              {"cloudflared", Category::Tunnel},
              {"ffmpeg", Category::Encoder},
              {"bash", Category::Other},
              {"xffmpeg", Category::Other}};
  for (const auto& c : cats) EXPECT_EQ(categorize(c.name), c.c) << c.name;
}

TEST(ProcReader, ReadsThisProcessItsChildrenAndThreadNames) {
  auto reader = proc_reader();
  auto child = process::spawn({.program = "sleep", .args = {"30"}});
  ASSERT_TRUE(child) << child.error();

  std::atomic<bool> stop{false};
  std::thread busy([&] {
    pthread_setname_np(pthread_self(), "wd-test-named");
    while (!stop) std::this_thread::sleep_for(5ms);
  });
  auto named = threads::spawn("color-filter-recover", [&] {
    while (!stop) std::this_thread::sleep_for(5ms);
  });
  ASSERT_TRUE(named);
  std::this_thread::sleep_for(50ms);

  EXPECT_TRUE(reader->own_cpu_time().has_value());
  EXPECT_GE(reader->thread_count(), 2u);
  EXPECT_GT(reader->working_set_bytes(), 1u << 20);
  bool found_child = false;
  for (const auto& c : reader->children())
    if (c.pid == static_cast<std::uint32_t>(child->pid())) {
      found_child = true;
      EXPECT_EQ(c.name, "sleep");
    }
  EXPECT_TRUE(found_child);
  bool found_thread = false, found_full_name = false;
  for (const auto& t : reader->threads()) {
    if (t.description == "wd-test-named") found_thread = true;
    if (t.description == "color-filter-recover") found_full_name = true;  // longer than the kernel keeps
  }
  EXPECT_TRUE(found_thread);
  EXPECT_TRUE(found_full_name);
  stop = true;
  busy.join();
  named->join();
  child->kill();
}

TEST(WatchdogThread, LogsTheStartLineAtOnce) {
  // The thread as start-up starts it: the start line must reach the log without waiting for the
  // first cycle's sleep.
  auto t = threads::spawn("watchdog", [] { run(); });
  ASSERT_TRUE(t);
  t->detach();
  std::string log;
  for (int i = 0; i < 100 && log.find("心跳监测已启动") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    log = systest::log_text();
  }
  const auto at =
      log.find("心跳监测已启动（常规 300s 一行；越阈线：自身 5% / 子进程合计 5% / 线程 +20，触发后 60s 密集 3600s）");
  ASSERT_NE(at, std::string::npos) << log;
  const std::string line = log.substr(log.rfind('\n', at) + 1, at - log.rfind('\n', at) - 1);
  EXPECT_NE(line.find("INFO"), std::string::npos) << line;
  EXPECT_NE(line.find("watchdog"), std::string::npos) << line;
}

}  // namespace
}  // namespace varo::watchdog
