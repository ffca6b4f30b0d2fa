// The competitive plan end to end as a new user meets it: a private /sys tree (4 policies on
// "powersave", profile "balanced"), a seeded registry store, and a stand-in game (fake-game as
// r5varo_dx12.exe with two busy threads). Preview, apply, restore, and the refusals around them.
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/atomic_file.hpp"
#include "core/process.hpp"
#include "core/testing/temp_dir.hpp"
#include "performance/engine.hpp"
#include "performance/plan.hpp"
#include "platform/power.hpp"
#include "platform/registry.hpp"

using namespace varo::performance;
namespace registry = varo::platform::registry;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using varo::Result;

namespace {

std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto end = std::chrono::steady_clock::now() + limit;
  char c;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
std::string first_line(const fs::path& p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  return s;
}
int nice_of(std::uint32_t tid) {
  errno = 0;
  return ::getpriority(PRIO_PROCESS, tid);
}

class Competitive : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* d : {&sys_, &store_, &bin_})
      fs::permissions(d->path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    for (int n = 0; n < 4; ++n) {
      const fs::path p = sys_ / "devices/system/cpu/cpufreq" / ("policy" + std::to_string(n));
      fs::create_directories(p);
      std::ofstream(p / "scaling_governor") << "powersave\n";
      std::ofstream(p / "scaling_available_governors") << "performance powersave schedutil\n";
    }
    fs::create_directories(sys_ / "firmware/acpi");
    std::ofstream(sys_ / "firmware/acpi/platform_profile") << "balanced\n";
    std::ofstream(sys_ / "firmware/acpi/platform_profile_choices") << "low-power balanced performance\n";
    varo::platform::power::set_sysfs_root(sys_.path());
    varo::platform::power::set_logind_bus("unix:path=/nonexistent-bus");
    registry::set_store_dir(store_.path());
    using registry::Hive;
    ASSERT_TRUE(registry::write(Hive::CurrentUser, "Control Panel\\Mouse", "MouseSpeed", std::string("1")));
    ASSERT_TRUE(registry::write(Hive::CurrentUser, "System\\GameConfigStore", "GameDVR_Enabled", std::uint32_t{1}));
    ASSERT_TRUE(registry::write(Hive::CurrentUser, "Software\\Microsoft\\Windows\\CurrentVersion\\PushNotifications",
                                "ToastEnabled", std::uint32_t{1}));
    ASSERT_TRUE(
        registry::write(Hive::CurrentUser, "Control Panel\\Desktop", "Win32PrioritySeparation", std::string("18")));
    for (const auto& e : fs::directory_iterator(store_.path())) seed_[e.path().filename()] = slurp(e.path());
    ::setenv("VARO_TEST_AUTO_MODE_SCOPE", std::to_string(::getpid()).c_str(), 1);
    (void)runtime::remove_snapshot();
    fs::copy_file(FAKE_GAME, bin_ / "r5varo_dx12.exe");
  }
  void TearDown() override {
    runtime::set_clock_for_test({});
    (void)runtime::remove_snapshot();
    varo::platform::power::set_sysfs_root("/nonexistent-sysfs");
  }
  void start_game() {
    // The frame threads are found by their CPU use in a 200 ms window. In a session of its own the
    // stand-in is its own scheduling group, so the busy loops and the other tests of a loaded run
    // cannot starve it below its shares for a window; setsid execs in place (the child leads no
    // group), so the pid stays the test's child.
    varo::process::Spec s;
    s.program = "/usr/bin/setsid";
    s.args = {(bin_ / "r5varo_dx12.exe").string(), "--busy", "40,20", "--idle", "2", "--seconds", "120"};
    s.new_process_group = false;
    s.pipe_stdin = false;
    auto c = varo::process::spawn(s);
    ASSERT_TRUE(c) << c.error();
    game_ = std::move(*c);
    std::istringstream in(read_line(game_.stdout_fd(), 20s).substr(6));
    in >> pid_;
    std::uint32_t t;
    tids_.clear();
    while (in >> t) tids_.push_back(t);
    ASSERT_EQ(tids_.size(), 4u);  // two busy threads first, then two idle ones
  }
  Result<PreviewPlan> preview(std::uint64_t at) {
    const auto g = auto_mode::find_varo_process();
    std::optional<PlanGame> pg;
    if (g.processId) pg = PlanGame{*g.processId, g.executablePath};
    auto plan = build_plan(pg, at, std::nullopt, std::nullopt);
    if (plan) runtime::remember_preview(*plan);
    return plan;
  }
  Result<TransactionOutcome> apply(const std::string& id) {
    auto guard = runtime::lock_transactions();
    return runtime::apply_plan(id, true, std::nullopt, std::nullopt, std::nullopt);
  }
  void expect_store_seed() {
    for (const auto& [name, text] : seed_) EXPECT_EQ(slurp(store_ / name), text) << name;
  }
  void expect_seed() {
    expect_store_seed();
    for (int n = 0; n < 4; ++n)
      EXPECT_EQ(first_line(sys_ / "devices/system/cpu/cpufreq" / ("policy" + std::to_string(n)) / "scaling_governor"),
                "powersave");
    EXPECT_EQ(first_line(sys_ / "firmware/acpi/platform_profile"), "balanced");
  }
  static std::uint64_t now() { return static_cast<std::uint64_t>(varo::atomic_file::now_unix_ms()); }
  varo::testing::TempDir sys_, store_, bin_;
  std::map<fs::path, std::string> seed_;
  varo::process::Child game_;
  std::uint32_t pid_ = 0;
  std::vector<std::uint32_t> tids_;
};

}  // namespace

TEST_F(Competitive, PreviewApplyRestoreOfTheFullPlan) {
  auto none = preview(now());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "未检测到 Varo 进程，无法生成性能变更预览");
  start_game();
  const auto created = now();
  auto plan = preview(created);
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->plan_id, "preview-competitive-" + std::to_string(created) + "-" + std::to_string(pid_));
  EXPECT_EQ(plan->expires_at_unix_ms, created + 300000);
  ASSERT_FALSE(plan->changes.empty());
  EXPECT_EQ(plan->changes[0].capability, Capability::VaroProcessPriority);
  EXPECT_EQ(plan->changes[0].desired_value, "high");
  EXPECT_EQ(plan->changes[1].desired_value, "best-available-performance");
  ASSERT_FALSE(plan->read_only_hints.empty());
  EXPECT_EQ(plan->read_only_hints[0], mmcss_hint());
  bool separation = false, frames = false, awake = false;
  for (const auto& c : plan->changes) {
    separation |= c.capability == Capability::ForegroundPriorityBoost && c.desired_value == "1A";
    frames |= c.capability == Capability::FrameThreadBoost;
    awake |= c.capability == Capability::DisplayAwake;
  }
  EXPECT_FALSE(separation) << "Win32PrioritySeparation only lives in the stand-in store: nothing Linux reads";
  const auto unavailable = std::find_if(plan->read_only_hints.begin(), plan->read_only_hints.end(),
                                        [](const std::string& h) { return h.starts_with("Linux 上没有对应的设置"); });
  ASSERT_NE(unavailable, plan->read_only_hints.end());
  EXPECT_NE(unavailable->find("「前台时间片加权」"), std::string::npos) << *unavailable;
  EXPECT_NE(unavailable->find("「关闭 Game DVR 后台录制」"), std::string::npos) << *unavailable;
  for (const auto& c : plan->changes) EXPECT_TRUE(available_on_linux(c.capability)) << capability_id(c.capability);
  EXPECT_TRUE(frames);
  EXPECT_FALSE(awake) << "no logind: the display-awake request is left out of the plan";

  auto applied = apply(plan->plan_id);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(applied->message, "安全优化已应用，可随时恢复");
  EXPECT_EQ(applied->applied_count, plan->changes.size());
  expect_store_seed();
  EXPECT_EQ(first_line(sys_ / "devices/system/cpu/cpufreq/policy3/scaling_governor"), "performance");
  EXPECT_EQ(first_line(sys_ / "firmware/acpi/platform_profile"), "performance");
  EXPECT_EQ(nice_of(tids_.back()), -10) << "an idle game thread at the high class";
  EXPECT_EQ(nice_of(tids_[0]), -12) << "the busiest thread is a frame thread, one level above";

  auto restored = [] {
    auto guard = runtime::lock_transactions();
    return runtime::restore_active("系统原值已恢复");
  }();
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->message, "系统原值已恢复");
  expect_seed();
  EXPECT_EQ(nice_of(tids_[0]), 0);
  EXPECT_FALSE(fs::exists(*runtime::snapshot_path()));
  auto again = runtime::restore_active("系统原值已恢复");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "没有可恢复的性能事务");
}

// A game that already runs at the high class and keeps its own odd nice on a frame thread: the
// thread must come back at its own nice, not at the nice of its priority level (−9 and −10 are
// one level).
TEST_F(Competitive, AFrameThreadGetsBackItsOwnNice) {
  if (::geteuid() != 0) GTEST_SKIP() << "raising a priority needs root";
  start_game();
  for (auto tid : tids_) ASSERT_EQ(::setpriority(PRIO_PROCESS, tid, -10), 0);
  ASSERT_EQ(::setpriority(PRIO_PROCESS, tids_[0], -9), 0);
  ASSERT_EQ(::setpriority(PRIO_PROCESS, tids_[1], -11), 0);
  auto plan = preview(now());
  ASSERT_TRUE(plan) << plan.error();
  auto applied = apply(plan->plan_id);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(nice_of(tids_[0]), -12) << "boosted one level above the class";
  auto restored = [] {
    auto guard = runtime::lock_transactions();
    return runtime::restore_active("系统原值已恢复");
  }();
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(nice_of(tids_[0]), -9);
  EXPECT_EQ(nice_of(tids_[1]), -11);
  EXPECT_EQ(nice_of(tids_[2]), -10);
  EXPECT_EQ(nice_of(tids_[3]), -10);
}

// A game whose threads rest for a moment (a loading screen, a busy machine) gives the preview's
// sample of its frame threads and the apply's another answer: that is no mismatch. Whether the
// boost is tried is the preview's, and the transaction's own sample decides whether it is made.
TEST_F(Competitive, AFrameSampleThatChangesBetweenPreviewAndApplyIsNoMismatch) {
  if (::geteuid() != 0) GTEST_SKIP() << "raising a priority needs root";
  struct Case {
    const char* name;
    bool resting_at_preview, resting_at_apply;
  };
  for (const Case c : {Case{"busy at the preview, resting at the apply", false, true},
                       Case{"resting at the preview, busy at the apply", true, false}}) {
    SCOPED_TRACE(c.name);
    start_game();
    const auto rest = [&](bool on) { ASSERT_EQ(::kill(static_cast<pid_t>(pid_), on ? SIGSTOP : SIGCONT), 0); };
    rest(c.resting_at_preview);
    auto plan = preview(now());
    ASSERT_TRUE(plan) << plan.error();
    const bool boost_shown = std::any_of(plan->changes.begin(), plan->changes.end(), [](const PlannedChange& ch) {
      return ch.capability == Capability::FrameThreadBoost;
    });
    EXPECT_EQ(boost_shown, !c.resting_at_preview);
    rest(c.resting_at_apply);
    auto applied = apply(plan->plan_id);
    rest(false);
    ASSERT_TRUE(applied) << applied.error();
    EXPECT_EQ(applied->message, "安全优化已应用，可随时恢复");
    if (boost_shown) {
      ASSERT_EQ(applied->skipped.size(), 1u);
      EXPECT_EQ(applied->skipped[0].capability, Capability::FrameThreadBoost);
      EXPECT_EQ(applied->skipped[0].reason,
                "采样窗口内没有线程 CPU 占用达到 15%，未能确认 Varo 帧线程（负载可能尚未稳定）");
      EXPECT_EQ(applied->applied_count, plan->changes.size() - 1);
    } else {
      EXPECT_TRUE(applied->skipped.empty());
      EXPECT_EQ(applied->applied_count, plan->changes.size());
    }
    EXPECT_EQ(nice_of(tids_[0]), -10) << "the game's class, and no boost that was not both shown and measured";
    auto restored = [] {
      auto guard = runtime::lock_transactions();
      return runtime::restore_active("系统原值已恢复");
    }();
    ASSERT_TRUE(restored) << restored.error();
    expect_seed();
    EXPECT_EQ(nice_of(tids_[0]), 0);
  }
}

TEST_F(Competitive, StaleOrChangedPreviewsAreRefused) {
  start_game();
  const auto created = now();
  auto plan = preview(created);
  ASSERT_TRUE(plan) << plan.error();
  runtime::set_clock_for_test([&] { return created + 300001; });
  EXPECT_EQ(apply(plan->plan_id).error(), "预览计划已过期，请重新预览");
  runtime::set_clock_for_test({});
  // A setting changed since the preview makes another plan under the same id: here the platform
  // profile can no longer be read, so it drops out of the plan.
  const fs::path profile = sys_ / "firmware/acpi/platform_profile";
  fs::rename(profile, sys_ / "firmware/acpi/platform_profile.away");
  EXPECT_EQ(apply(plan->plan_id).error(), "预览计划与当前 Varo 进程不匹配，请重新预览");
  // So does a restarted game.
  fs::rename(sys_ / "firmware/acpi/platform_profile.away", profile);
  game_ = {};
  start_game();
  EXPECT_EQ(apply(plan->plan_id).error(), "预览计划与当前 Varo 进程不匹配，请重新预览");
  EXPECT_FALSE(fs::exists(*runtime::snapshot_path()));
  expect_seed();
}

// An ordinary user (uid 65534, no CAP_SYS_NICE, RLIMIT_NICE 0) cannot raise the game: the game's
// process changes are skipped with the reason, the rest is applied; the /sys files are root's.
TEST_F(Competitive, WithoutTheRightToRaiseTheGameNothingIsClaimed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  // The unprivileged child needs the folders it writes: the store and the app folders.
  fs::permissions(store_.path(), fs::perms::all);
  // Up to the test's own private root (the parent of its HOME).
  const fs::path top = fs::path(std::getenv("HOME")).parent_path();
  fs::create_directories(*state_dir());
  for (fs::path p = *state_dir(); p.string().starts_with(top.string()); p = p.parent_path()) {
    fs::permissions(p, fs::perms::all);
    if (p == top) break;
  }
  for (const auto& e : fs::directory_iterator(store_.path())) fs::permissions(e.path(), fs::perms::all);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    struct rlimit rl {
      0, 0
    };
    if (::setrlimit(RLIMIT_NICE, &rl) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    std::string report;
    start_game();  // the user's own game
    auto plan = preview(now());
    if (!plan) {
      report = "preview: " + plan.error();
    } else {
      auto applied = apply(plan->plan_id);
      if (!applied) report = "apply: " + applied.error();
      else {
        for (const auto& s : applied->skipped)
          report += std::string(capability_id(s.capability)) + "=" + s.reason + "\n";
        report += "applied " + std::to_string(applied->applied_count) + "\n";
      }
    }
    report += "game " + std::to_string(pid_) + " nice " + std::to_string(nice_of(tids_.back()));
    game_ = {};
    (void)!::write(out[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string report;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Raising the game needs what an ordinary user lacks, and everything else in the plan is root's
  // or has no Linux counterpart: nothing is applied, and the reason named is the real one.
  const auto game = report.substr(report.rfind("game ") + 5);
  const std::string pid = game.substr(0, game.find(' '));
  EXPECT_TRUE(
      report.starts_with("apply: 本次计划全部为进程级优化，但 无法提升进程 " + pid +
                         " 的优先级：Linux 上提高优先级需要 CAP_SYS_NICE 能力，或允许该优先级的 RLIMIT_NICE 限额"))
      << report;
  EXPECT_EQ(report.find("Windows"), std::string::npos) << report;
  EXPECT_EQ(report.find("EAC"), std::string::npos) << report;
  EXPECT_TRUE(report.ends_with(" nice 0")) << "the game was not raised: " << report;
  EXPECT_FALSE(fs::exists(*runtime::snapshot_path()));
  expect_seed();
}
