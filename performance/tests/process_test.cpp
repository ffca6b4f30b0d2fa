#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "core/procfs.hpp"
#include "performance/background.hpp"
#include "performance/process_tuning.hpp"
#include "platform/process_control.hpp"

using namespace varo::performance;
namespace pc = varo::platform::process_control;

TEST(ProcessTexts, BoundedValues) {
  const struct {
    const char* text;
    int min, max;
    std::variant<int, const char*> want;
  } cases[] = {{"+2", 0, 3, 2},
               {"3", 0, 3, 3},
               {"-0", 0, 3, 0},
               {"4", 0, 3, "I/O 优先级超出白名单"},
               {" 2", 0, 3, "I/O 优先级值无效"},
               {"+", 0, 3, "I/O 优先级值无效"},
               {"-", 0, 3, "I/O 优先级值无效"},
               {"+-1", 0, 3, "I/O 优先级值无效"},
               {"2147483648", 0, 3, "I/O 优先级值无效"},
               {"-1", 0, 3, "I/O 优先级超出白名单"},
               {"2x", 0, 3, "I/O 优先级值无效"}};
  for (const auto& c : cases) {
    const auto r = process::parse_bounded_value(c.text, c.min, c.max, "I/O 优先级");
    if (std::holds_alternative<int>(c.want)) {
      EXPECT_EQ(r, std::get<int>(c.want)) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), std::get<const char*>(c.want)) << c.text;
    }
  }
  EXPECT_EQ(process::parse_bounded_value("0", 1, 5, "页面优先级").error(), "页面优先级超出白名单");
}

TEST(ProcessTexts, PowerThrottlingTextForms) {
  using M = process::ThrottleMasks;
  EXPECT_EQ(process::render_power_throttling({0, 0}), "raw:0:0");
  EXPECT_EQ(process::render_power_throttling({3, 1}), "on");
  EXPECT_EQ(process::render_power_throttling({1, 0}), "off");
  EXPECT_EQ(process::render_power_throttling({3, 2}), "raw:3:2");
  const struct {
    const char* text;
    std::variant<M, const char*> want;
  } cases[] = {{"on", M{1, 1}},
               {"off", M{1, 0}},
               {"raw:1:1", M{1, 1}},
               {"raw:+3:2", M{3, 2}},
               {"raw:2:1", "电源节流掩码超出白名单"},
               {"raw:4:0", "电源节流掩码超出白名单"},
               {"raw:1", "恢复的电源节流状态无效：raw:1"},
               {"raw::1", "电源节流 control 无效"},
               {"raw:1:", "电源节流 state 无效"},
               {"raw:1:1:1", "电源节流 state 无效"},
               {"ON", "恢复的电源节流状态无效：ON"}};
  for (const auto& c : cases) {
    const auto r = process::parse_power_throttling(c.text);
    if (std::holds_alternative<M>(c.want)) {
      EXPECT_EQ(r, std::get<M>(c.want)) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), std::get<const char*>(c.want));
    }
  }
  // Read as "on", written back: control 1, state 1.
  EXPECT_EQ(process::parse_power_throttling(process::render_power_throttling({3, 1})), (M{1, 1}));
}

TEST(ProcessTexts, PriorityNamesAreExact) {
  EXPECT_EQ(process::priority_class_value("above_normal"), 32768u);
  EXPECT_EQ(process::priority_class_value("Above_Normal"), std::nullopt);
  // Refused before any process is opened: pid 0 would fail otherwise.
  EXPECT_EQ(process::set_priority_class(0, "Above_Normal").error(), "进程优先级值不在白名单中");
  EXPECT_EQ(process::win32_suffix(13), "（errno 13：权限不足，拒绝访问）");
  EXPECT_EQ(process::win32_suffix(0), "");
}

TEST(ProcessNice, ClassesAndThreadLevelsMapToNice) {
  const struct {
    std::uint32_t cls;
    int nice;
  } classes[] = {{pc::kIdle, 19},        {pc::kBelowNormal, 10}, {pc::kNormal, 0},
                 {pc::kAboveNormal, -5}, {pc::kHigh, -10},       {pc::kRealtime, -20}};
  for (const auto& c : classes) {
    EXPECT_EQ(pc::class_nice(c.cls), c.nice);
    EXPECT_EQ(pc::class_of_nice(c.nice), c.cls);
  }
  EXPECT_EQ(pc::class_of_nice(-4), pc::kAboveNormal);  // an above-normal thread of a normal process
  EXPECT_EQ(pc::class_of_nice(15), pc::kIdle);
  EXPECT_EQ(pc::class_of_nice(14), pc::kBelowNormal);
  EXPECT_FALSE(pc::class_nice(33));
  for (int cls_nice : {19, 10, 0, -5, -10}) {
    for (int level : {-2, -1, 0, 1, 2}) {
      const int nice = pc::nice_of_level(cls_nice, level);
      if (nice > -20 && nice < 19) {
        EXPECT_EQ(pc::level_of_nice(cls_nice, nice), level) << cls_nice << " " << level;
      }
    }
  }
  EXPECT_EQ(pc::nice_of_level(0, 15), -20);
  EXPECT_EQ(pc::nice_of_level(0, -15), 19);
  EXPECT_EQ(pc::level_of_nice(0, -20), 15);
  EXPECT_EQ(pc::level_of_nice(0, 19), -15);
}

TEST(FrameThreads, PicksTheBusiestAboveTheThreshold) {
  const process::ThreadShares shares{{14.9, 3}, {40.0, 1}, {20.0, 2}, {NAN, 4}, {20.0, 5}};
  EXPECT_EQ(process::pick_frame_threads(shares, 3), (std::vector<std::uint32_t>{1, 2, 5}));
  EXPECT_EQ(process::pick_frame_threads(shares, 1), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(process::pick_frame_threads({{14.9, 3}}, 3).error(),
            "采样窗口内没有线程 CPU 占用达到 15%，未能确认 Varo 帧线程（负载可能尚未稳定）");
  EXPECT_EQ(process::frame_thread_count("R5VARO_DX12.EXE"), 3);
  EXPECT_EQ(process::frame_thread_count("C:\\Games\\r5varo_dx12.exe"), 3);
  EXPECT_EQ(process::frame_thread_count("/games/r5varo.exe"), 1);
  EXPECT_EQ(process::frame_thread_count(""), 1);
  EXPECT_EQ(process::format_thread_priorities({{1204, 0}, {5520, -1}}), "1204:0;5520:-1");
  EXPECT_EQ(process::format_thread_priorities({}), "");
}

TEST(FrameThreads, SharesCountOnlyThreadsInBothSamples) {
  process::ThreadTimesSample a{{1, {0, 0}}, {2, {100, 100}}, {3, {0, 0}}};
  process::ThreadTimesSample b{{1, {400'000, 400'000}}, {2, {50, 100}}, {4, {1'000'000, 0}}};
  auto shares = process::thread_shares(a, b, 200);
  std::sort(shares.begin(), shares.end(), [](auto& x, auto& y) { return x.second < y.second; });
  ASSERT_EQ(shares.size(), 2u);
  EXPECT_DOUBLE_EQ(shares[0].first, 40.0);                // 80 ms of 200 ms
  EXPECT_DOUBLE_EQ(shares[1].first, 0.0);                 // a clock going backwards counts as nothing
  EXPECT_EQ(process::thread_shares(a, b, 0).size(), 2u);  // no division by zero
}

TEST(BackgroundList, SortsByLowerCasedNameStablyAndMarksTheHardList) {
  using auto_mode::ProcessEntry;
  const std::vector<ProcessEntry> snapshot{
      {0, "idle"},  {10, "b.exe"},       {11, "A.exe"},  {12, "a.exe"}, {13, "EasyAntiCheat.exe"},
      {14, "self"}, {15, "discord.exe"}, {16, "Éa.exe"}, {17, "ab.exe"}};
  const auto list = auto_mode::candidates(snapshot, 14);
  std::vector<std::uint32_t> order;
  for (const auto& p : list) order.push_back(p.pid);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{11, 12, 17, 10, 15, 13, 16}));
  for (const auto& p : list) {
    EXPECT_EQ(p.excluded, p.pid == 13) << p.name;
    EXPECT_EQ(p.reason.has_value(), p.excluded);
  }
  const auto j = auto_mode::background_list_json(list);
  EXPECT_EQ(
      j[5].dump(),
      R"({"pid":13,"name":"EasyAntiCheat.exe","excluded":true,"reason":"反作弊/系统/安全软件/启动器，硬编码排除"})");
  EXPECT_EQ(j[0].dump(), R"({"pid":11,"name":"A.exe","excluded":false,"reason":null})");
  EXPECT_TRUE(auto_mode::hard_excluded("SVCHOST.EXE"));
  EXPECT_TRUE(auto_mode::hard_excluded("dbus-daemon"));
  EXPECT_FALSE(auto_mode::hard_excluded("discord.exe"));
  EXPECT_TRUE(auto_mode::companion_process("Discord.exe"));
}

TEST(BackgroundList, TheLiveListLeavesOutThisProcessAndKernelThreads) {
  const auto list = auto_mode::check_suppressible();
  ASSERT_FALSE(list.empty());
  for (const auto& p : list) {
    EXPECT_NE(p.pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_NE(p.pid, 0u);
    const auto stat = varo::procfs::read_stat(p.pid);
    if (stat) {
      EXPECT_EQ(stat->flags & varo::procfs::kKernelThreadFlag, 0u) << p.pid << " " << p.name;
    }
  }
  // Where the kernel's thread starter is visible, it is a kernel thread and is not listed.
  if (const auto kthreadd = varo::procfs::read_stat(2);
      kthreadd && (kthreadd->flags & varo::procfs::kKernelThreadFlag)) {
    EXPECT_TRUE(std::none_of(list.begin(), list.end(), [](const auto& p) { return p.pid == 2u; }));
  }
}

TEST(CpuSamples, FirstThenMeasured) {
  const auto first = auto_mode::cpu_reading(1000, 5000, std::nullopt);
  EXPECT_EQ(first.outcome, auto_mode::CpuOutcome::First);
  const auto same_ms = auto_mode::cpu_reading(2000, 5000, first.sample);
  EXPECT_EQ(same_ms.outcome, auto_mode::CpuOutcome::First);
  const auto measured = auto_mode::cpu_reading(1000 + 500'000, 5100, first.sample);
  EXPECT_EQ(measured.outcome, auto_mode::CpuOutcome::Measured);
  EXPECT_DOUBLE_EQ(measured.percent, 50.0);
  const auto none = auto_mode::cpu_reading(std::nullopt, 5100, first.sample);
  EXPECT_EQ(none.outcome, auto_mode::CpuOutcome::Unavailable);
  EXPECT_FALSE(none.sample);
}

TEST(BackgroundIdentity, RefusesPidZeroAndItself) {
  EXPECT_EQ(background_throttle::process_identity(0).error(), "目标进程无效");
  EXPECT_EQ(background_throttle::process_identity(static_cast<std::uint32_t>(::getpid())).error(), "目标进程无效");
  // A pid that no process has.
  EXPECT_EQ(background_throttle::process_identity(0x3FFFFFFF).error(), "无法访问目标进程（可能为受保护系统进程）");
  const auto gone = auto_mode::restore_entry({0x3FFFFFFF, "x.exe", 1, "32", false, ""});
  ASSERT_TRUE(gone);
  EXPECT_TRUE(*gone);
}

TEST(BackgroundRestore, AnUnreadableProcessListKeepsTheEntry) {
  const auto_mode::SuppressionEntry entry{static_cast<std::uint32_t>(::getppid()), "x.exe", 1, "32", true, "off"};
  const auto r = auto_mode::restore_entry(
      entry, []() -> varo::Result<std::vector<auto_mode::ProcessEntry>> { return varo::fail("无法读取进程列表"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "无法读取进程列表，稍后重试恢复");
  // Listed without that pid: gone, and nothing is touched.
  const auto gone = auto_mode::restore_entry(entry, []() -> varo::Result<std::vector<auto_mode::ProcessEntry>> {
    return std::vector<auto_mode::ProcessEntry>{{1, "init"}};
  });
  ASSERT_TRUE(gone);
  EXPECT_TRUE(*gone);
}

// Raising a thread above its class needs CAP_SYS_NICE or a RLIMIT_NICE that reaches that far: an
// unprivileged child with a limit of L may lower its nice to 20 − L and no further.
TEST(NicePermission, FollowsRlimitNiceWithoutCapability) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  struct rlimit hard {};
  ASSERT_EQ(::getrlimit(RLIMIT_NICE, &hard), 0);
  const long limit = hard.rlim_max == RLIM_INFINITY ? 25 : std::min<long>(25, static_cast<long>(hard.rlim_max));
  const int floor = static_cast<int>(20 - limit);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    struct rlimit rl {
      static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)
    };
    if (::setrlimit(RLIMIT_NICE, &rl) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    ::_exit((pc::nice_permitted(floor) ? 0 : 1) | (pc::nice_permitted(floor - 1) ? 2 : 0));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "limit " << limit;
  EXPECT_TRUE(pc::nice_permitted(-20)) << "root holds CAP_SYS_NICE";
}
