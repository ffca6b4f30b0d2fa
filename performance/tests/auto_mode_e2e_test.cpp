// The automatic game mode against real processes: stand-in games and busy background programs
// started here (copies of fake-game under the names a pass looks at), kept to this test's own
// process tree, a private /sys tree and registry store.
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "core/procfs.hpp"
#include "core/testing/temp_dir.hpp"
#include "media/tests/x_desktop.hpp"
#include "performance/auto_mode.hpp"
#include "performance/journal.hpp"
#include "platform/power.hpp"
#include "platform/process_control.hpp"
#include "platform/registry.hpp"

using namespace varo::performance;
using namespace varo::performance::auto_mode;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Owns one started program. Assigning an empty Child to child is how the tests end it, and pid is
// the number the program itself reported.
struct Proc {
  varo::process::Child child;
  std::uint32_t pid = 0;
  std::vector<std::uint32_t> tids;
};

// Reads one byte at a time so that nothing after the newline is taken from the pipe. The 200 ms
// poll lets the loop look at the limit again, so a silent program can overrun it by about that
// much. On timeout or end of file the part read so far is returned.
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

// On Linux this takes a thread id and answers for that thread alone. A failure also returns -1,
// which no test here expects, so it shows up as a mismatch with 0 or 10.
int nice_of(std::uint32_t tid) {
  errno = 0;
  return ::getpriority(PRIO_PROCESS, tid);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Waits at most 250 times 20 ms, about 5 seconds, and returns either way; the check that follows
// in the test is what notices a process that stayed.
void wait_gone(std::uint32_t pid) {
  for (int i = 0; i < 250 && fs::exists("/proc/" + std::to_string(pid)); ++i) std::this_thread::sleep_for(20ms);
}

// Gives each test its own program copies, registry store and sysfs tree, and resets the
// process-wide settings that a previous test may have left behind.
class AutoMode : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VARO_TEST_AUTO_MODE_SCOPE", std::to_string(::getpid()).c_str(), 1);
    ::unsetenv("VARO_TEST_AUTO_MODE_RESTORE_FAIL");
    for (const char* name : {"r5varo.exe", "hog.exe", "other.exe", "my.exe", "discord.exe", "stuck.exe"})
      fs::copy_file(FAKE_GAME, bin_ / name, fs::copy_options::overwrite_existing);
    varo::platform::registry::set_store_dir(store_.path());
    const fs::path policy = sysfs_ / "devices/system/cpu/cpufreq/policy0";
    fs::create_directories(policy);
    // Starts at powersave with performance on offer, so the full cycle test can see the governor
    // change and then come back.
    std::ofstream(policy / "scaling_governor") << "powersave\n";
    std::ofstream(policy / "scaling_available_governors") << "performance powersave\n";
    varo::platform::power::set_sysfs_root(sysfs_.path());
    // An address with nothing behind it, so no test talks to the machine's real login service.
    varo::platform::power::set_logind_bus("unix:path=/nonexistent-bus");
    fs::remove_all(*state_dir());
    // The activity record lives in memory and would otherwise carry samples and streaks from one
    // test into the next.
    with_activity([](SuppressionActivity& a) { a = {}; });
  }
  void TearDown() override {
    // Tests install clocks that capture a local variable by reference. Left in place, such a clock
    // would read a variable that no longer exists.
    set_clock_for_test({});
    ::unsetenv("VARO_TEST_AUTO_MODE_RESTORE_FAIL");
    varo::platform::power::set_sysfs_root("/nonexistent-sysfs");
    fs::remove_all(*state_dir());
  }
  // Returns once the program has printed its "ready" line, waiting up to 20 seconds, so the
  // process and its threads exist when a test goes on. Failures use EXPECT because ASSERT cannot
  // return from a function with a result; the caller then gets a Proc with pid 0.
  Proc start(const std::string& name, const std::string& busy) {
    Proc p;
    varo::process::Spec s;
    s.program = bin_ / name;
    s.args = {"--busy", busy, "--idle", "1", "--seconds", "120"};
    s.pipe_stdin = false;
    auto c = varo::process::spawn(s);
    EXPECT_TRUE(c) << (c ? "" : c.error());
    if (!c) return p;
    p.child = std::move(*c);
    std::string line = read_line(p.child.stdout_fd(), 20s);
    // The 6 characters of "ready " are dropped, then the first number is the process id and the
    // rest are thread ids.
    std::istringstream in(line.substr(line.starts_with("ready ") ? 6 : 0));
    in >> p.pid;
    std::uint32_t t;
    while (in >> t) p.tids.push_back(t);
    EXPECT_NE(p.pid, 0u) << line;
    return p;
  }
  // Returns a copy, so a test can go on using the entry after a restore has emptied the state.
  static std::optional<SuppressionEntry> entry_for(const AutoSuppressionState& s, std::uint32_t pid) {
    for (const auto& e : s.entries)
      if (e.pid == pid) return e;
    return std::nullopt;
  }
  // Passes until `hog` is lowered: a busy program needs one sample to start from and one to be
  // measured, and a loaded machine may need a few more.
  void suppress_until_lowered(AutoSuppressionState& state, const std::vector<std::string>& whitelist,
                              std::uint32_t hog) {
    // Up to 60 passes, 250 ms apart, so about 15 seconds of waiting. An ASSERT in this helper
    // leaves only the helper, which is why the tests ask HasFatalFailure right after calling it.
    for (int i = 0; i < 60 && !entry_for(state, hog); ++i) {
      ASSERT_TRUE(suppress_background(whitelist, state));
      std::this_thread::sleep_for(250ms);
    }
    // Collects the reasons programs were passed over, so that a timeout says why and not merely
    // that nothing was lowered.
    std::string skipped;
    with_activity([&](SuppressionActivity& a) {
      for (const auto& k : a.skippedRecent) skipped += k.name + ": " + k.reason + "; ";
    });
    ASSERT_TRUE(entry_for(state, hog)) << "never lowered; given up: " << skipped;
  }
  varo::testing::TempDir bin_, store_, sysfs_;
};

}  // namespace

// Three equally busy programs differ in name alone: one is fair game, one is on the whitelist
// passed in, and one is on the built-in companion list. Only the first may change, and it must
// come back to where it was.
TEST_F(AutoMode, BusyProgramIsLoweredOnEveryThreadAndGivenBack) {
  auto hog = start("hog.exe", "90");
  auto mine = start("my.exe", "90");
  auto companion = start("discord.exe", "90");
  AutoSuppressionState state;
  suppress_until_lowered(state, {"my.exe"}, hog.pid);
  if (HasFatalFailure()) return;
  const auto e = *entry_for(state, hog.pid);
  EXPECT_EQ(e.exeName, "hog.exe");
  EXPECT_EQ(e.originalPriority, "32");
  EXPECT_TRUE(e.throttleManaged);
  // Linux keeps niceness and scheduling policy per thread, so looking at the process id alone
  // would miss threads that were left out.
  for (auto tid : varo::procfs::thread_ids(hog.pid)) {
    EXPECT_EQ(nice_of(tid), 10) << tid;
    EXPECT_EQ(::sched_getscheduler(static_cast<pid_t>(tid)), SCHED_BATCH) << tid;
  }
  EXPECT_FALSE(entry_for(state, mine.pid)) << "whitelisted";
  EXPECT_FALSE(entry_for(state, companion.pid)) << "companion list";
  EXPECT_EQ(nice_of(mine.pid), 0);
  EXPECT_EQ(nice_of(companion.pid), 0);
  auto stored = load_suppression_state();
  ASSERT_TRUE(stored);
  // The journal must match the state in memory; a restore after a crash has nothing else to work
  // from.
  EXPECT_EQ(*stored, state) << "what is lowered is on record";

  ASSERT_TRUE(restore_suppressed(state, false));
  EXPECT_TRUE(state.entries.empty());
  for (auto tid : varo::procfs::thread_ids(hog.pid)) {
    EXPECT_EQ(nice_of(tid), 0) << tid;
    EXPECT_EQ(::sched_getscheduler(static_cast<pid_t>(tid)), SCHED_OTHER) << tid;
  }
  // An empty state is kept as no file at all, not as a file with an empty list.
  EXPECT_FALSE(fs::exists(*state_dir() / "auto-suppression.json"));
}

// The Linux builds of the programs the page promises to spare go by their own names, and another
// user's program is never this user's to lower, also when the pass runs as root.
TEST_F(AutoMode, LinuxCompanionsAndAnotherUsersProgramAreNeverLowered) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a program as another user needs root";
  // The second user has to pass through this directory to run its copy of the program, which a
  // private temporary directory does not allow.
  fs::permissions(bin_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // "nvidia-persistenced" has 19 characters, more than the 15 the kernel keeps as a process's
  // short name, so the list also covers a name that is cut off there.
  const std::vector<std::string> linux_names{"Discord",     "obs",         "steamwebhelper",     "fcitx5",
                                             "ibus-daemon", "plasmashell", "nvidia-persistenced"};
  for (const auto& name : linux_names) fs::copy_file(FAKE_GAME, bin_ / name, fs::copy_options::overwrite_existing);
  std::vector<Proc> spared;
  for (const auto& name : linux_names) spared.push_back(start(name, "90"));
  Proc foreign;
  {
    varo::process::Spec s;
    s.program = "setpriv";
    s.args = {"--reuid=65534",  "--regid=65534",
              "--clear-groups", (bin_ / "other.exe").string(),
              "--busy",         "90",
              "--idle",         "1",
              "--seconds",      "120"};
    s.pipe_stdin = false;
    auto c = varo::process::spawn(s);
    ASSERT_TRUE(c) << c.error();
    foreign.child = std::move(*c);
    std::istringstream in(read_line(foreign.child.stdout_fd(), 20s).substr(6));
    in >> foreign.pid;
    ASSERT_NE(foreign.pid, 0u);
  }
  auto hog = start("hog.exe", "90");
  AutoSuppressionState state;
  // Waiting for the hog proves that passes do lower programs here. Without it, the checks on the
  // spared ones could hold simply because nothing had happened yet.
  suppress_until_lowered(state, {}, hog.pid);
  if (HasFatalFailure()) return;
  // A few more passes: each of the others has been measured busy as often as the hog by now.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(suppress_background({}, state));
    std::this_thread::sleep_for(250ms);
  }
  for (std::size_t i = 0; i < spared.size(); ++i) {
    EXPECT_FALSE(entry_for(state, spared[i].pid)) << linux_names[i];
    for (auto tid : varo::procfs::thread_ids(spared[i].pid)) {
      EXPECT_EQ(nice_of(tid), 0) << linux_names[i];
      EXPECT_EQ(::sched_getscheduler(static_cast<pid_t>(tid)), SCHED_OTHER) << linux_names[i];
    }
  }
  EXPECT_FALSE(entry_for(state, foreign.pid)) << "another user's program";
  for (auto tid : varo::procfs::thread_ids(foreign.pid)) EXPECT_EQ(nice_of(tid), 0) << "another user's program";
  ASSERT_TRUE(restore_suppressed(state, true));
}

// A minimised window is still the user's program at hand: its owner stays exempt, as when shown.
TEST_F(AutoMode, AMinimisedWindowKeepsItsOwnerExempt) {
  const char* old_display = std::getenv("DISPLAY");
  // Copied into strings because the pointer from getenv may stop being valid once the environment
  // changes. The null test is kept apart, so an unset variable is unset again at the end and not
  // left empty.
  const std::string saved = old_display ? old_display : "";
  const char* old_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved_bus = old_bus ? old_bus : "";
  // The window manager first, announced on the root: a window that asks to be shown while openbox
  // is still starting stays unmapped and unmanaged for good, and is never seen.
  varo::media::e2e::XDesktop desktop;
  ASSERT_TRUE(desktop.start(640, 480));
  varo::process::Child window;
  varo::process::Spec spec{.program = "xmessage", .args = {"-title", "minimise-me", "a window"}};
  spec.pipe_stdin = spec.pipe_stdout = spec.pipe_stderr = false;
  auto x = varo::process::spawn(spec);
  ASSERT_TRUE(x) << x.error();
  window = std::move(*x);
  const auto pid = static_cast<std::uint32_t>(window.pid());
  // A window manager and a client starting on a loaded machine can take many seconds: the bound is
  // generous, the event is what is waited for.
  const auto eventually = [](auto fn) {
    // 1200 rounds of 50 ms make a minute of waiting at most, plus whatever the condition itself
    // takes.
    for (int i = 0; i < 1200; ++i) {
      if (fn()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };
  // Asks a separate tool whether the window is on screen, so the test does not rely on the
  // function it is checking.
  const auto shown = [] {
    auto r =
        varo::process::run({.program = "xdotool", .args = {"search", "--onlyvisible", "--name", "minimise-me"}}, 10s);
    return r && r->exit_code == 0 && !r->out.empty();
  };
  // Used only in the failure message, to show which owners were found instead.
  const auto listed = [] {
    std::string out;
    for (auto p : visible_window_pids()) out += std::to_string(p) + " ";
    return out;
  };
  ASSERT_TRUE(eventually([&] { return visible_window_pids().contains(pid); }))
      << "a shown window exempts its owner: " << pid << " not in " << listed() << " DISPLAY=" << std::getenv("DISPLAY")
      << " shown=" << shown();
  // The window manager takes a window in a moment after it appears: ask again until it is iconic.
  ASSERT_TRUE(eventually([&] {
    (void)varo::process::run({.program = "xdotool", .args = {"search", "--name", "minimise-me", "windowminimize"}},
                             10s);
    // Once the tool no longer finds the window among the visible ones, it has really been
    // minimised, and the check below then tests that state and not a shown window.
    return !shown();
  }));
  EXPECT_TRUE(visible_window_pids().contains(pid)) << "a minimised window exempts its owner too";
  window.kill();
  desktop.stop();
  if (old_display) ::setenv("DISPLAY", saved.c_str(), 1);
  else ::unsetenv("DISPLAY");
  if (old_bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus.c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// Lowered a moment ago, a busy program is not idle: passes closer together than the CPU clock
// can resolve leave it lowered and count nothing.
TEST_F(AutoMode, PassesTooCloseTogetherDoNotReleaseABusyProgram) {
  auto hog = start("hog.exe", "90");
  AutoSuppressionState state;
  suppress_until_lowered(state, {}, hog.pid);
  if (HasFatalFailure()) return;
  // Five calls 3 ms apart span about 15 ms. Over so short a window the measured CPU time may not
  // have moved, which must not be read as idleness.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(release_idle(state));
    std::this_thread::sleep_for(3ms);
  }
  EXPECT_TRUE(entry_for(state, hog.pid)) << "released on windows of a few milliseconds";
  // A missing streak and a streak of 0 are both fine. contains comes first because at throws for a
  // key that is not there.
  with_activity(
      [&](SuppressionActivity& a) { EXPECT_FALSE(a.idleStreaks.contains(hog.pid) && a.idleStreaks.at(hog.pid) > 0); });
  ASSERT_TRUE(restore_suppressed(state, true));
}

TEST_F(AutoMode, FailedRestoreIsRetriedAfter30And60SecondsThenOnlyWithForce) {
  auto stuck = start("stuck.exe", "1");
  // The real creation time makes the handwritten entry describe a live process. With another value
  // the entry would count as ended and be dropped instead of retried.
  const auto creation = *varo::procfs::creation_filetime(stuck.pid);
  AutoSuppressionState state;
  state.entries.push_back({stuck.pid, "stuck.exe", creation, "32", true, "off"});
  ::setenv("VARO_TEST_AUTO_MODE_RESTORE_FAIL", "stuck.exe", 1);
  // Milliseconds on a clock the test moves by hand, so the waits of 30 and 60 seconds take no real
  // time.
  std::uint64_t now = 1'000'000;
  set_clock_for_test([&] { return now; });
  // Reads the count from disk, which shows that the failures are recorded there and not merely
  // held in memory.
  auto attempts = [&] {
    auto s = load_suppression_state();
    return s && !s->restoreFailures.empty() ? s->restoreFailures[0].attempts : 0u;
  };
  testing::internal::CaptureStderr();
  // The first try is at 1,000,000. One millisecond short of 30 seconds nothing happens, and at
  // 1,030,000 comes the second. The third follows 60 seconds later, at 1,090,000. After that even
  // 9,000,000 brings no further try, until force makes it four.
  const struct {
    std::uint64_t at;
    bool force;
    std::uint32_t want;
  } steps[] = {{1'000'000, false, 1}, {1'029'999, false, 1}, {1'030'000, false, 2}, {1'089'999, false, 2},
               {1'090'000, false, 3}, {9'000'000, false, 3}, {9'000'001, true, 4}};
  for (const auto& s : steps) {
    now = s.at;
    ASSERT_TRUE(restore_suppressed(state, s.force));
    EXPECT_EQ(attempts(), s.want) << s.at;
    ASSERT_EQ(state.entries.size(), 1u) << "a failed entry stays";
  }
  const std::string err = testing::internal::GetCapturedStderr();
  std::size_t lines = 0;
  for (auto at = err.find("连续失败"); at != std::string::npos; at = err.find("连续失败", at + 1)) ++lines;
  EXPECT_EQ(lines, 2u) << err;  // the third failure, and the forced one
  EXPECT_NE(err.find("自动游戏模式：恢复进程 stuck.exe（" + std::to_string(stuck.pid) + "）连续失败 3 次"),
            std::string::npos);

  // Its process gone, the held-back entry leaves with its failure record and the journal.
  ::unsetenv("VARO_TEST_AUTO_MODE_RESTORE_FAIL");
  const auto pid = stuck.pid;
  stuck.child = {};
  wait_gone(pid);
  // No force is given although three failures would hold the entry back: an ended process needs no
  // restore, so the limit does not apply to it.
  ASSERT_TRUE(restore_suppressed(state, false));
  EXPECT_TRUE(state.entries.empty());
  EXPECT_FALSE(fs::exists(*state_dir() / "auto-suppression.json"));
}

TEST_F(AutoMode, StillRunningMeansTheSameProcess) {
  auto p = start("other.exe", "1");
  const auto creation = *varo::procfs::creation_filetime(p.pid);
  EXPECT_TRUE(process_still_running(p.pid, creation));
  // A creation time that is off by one stands for another process that was given the same number.
  EXPECT_FALSE(process_still_running(p.pid, creation + 1)) << "a reused pid";
  const auto pid = p.pid;
  p.child = {};
  wait_gone(pid);
  EXPECT_FALSE(process_still_running(pid, creation));
}

// The whole cycle as passes drive it: the game starts, the plan is applied once and the hog
// lowered; the game exits, the grace period passes, everything is given back.
TEST_F(AutoMode, FollowsTheGameAndGivesEverythingBackAfterItExits) {
  fs::permissions(bin_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // Switched on with an empty whitelist; tick reads this saved configuration, so it has to exist
  // before the first pass.
  ASSERT_TRUE(save_config({true, {}}));
  auto game = start("r5varo.exe", "40,20");
  auto hog = start("hog.exe", "90");
  testing::internal::CaptureStderr();
  std::optional<AutoSuppressionState> state;
  for (int i = 0; i < 60; ++i) {
    tick();
    state = *load_suppression_state();
    // Both conditions are needed because they come about separately: the plan follows from the
    // game being seen, while the hog must first be measured as busy.
    if (entry_for(*state, hog.pid) && state->planAppliedVaroPid) break;
    std::this_thread::sleep_for(250ms);
  }
  tick();  // a later pass of the same game applies nothing again
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(state && entry_for(*state, hog.pid)) << err;
  EXPECT_EQ(state->planAppliedVaroPid, game.pid);
  // Counts the message over all passes, including the extra one, so a plan applied twice would
  // show as 2.
  std::size_t applied_lines = 0;
  for (auto at = err.find("自动优化已应用：Competitive 模式 "); at != std::string::npos;
       at = err.find("自动优化已应用：Competitive 模式 ", at + 1))
    ++applied_lines;
  EXPECT_EQ(applied_lines, 1u) << err;
  EXPECT_NE(err.find("，退出游戏后自动还原"), std::string::npos) << err;
  auto load = runtime::load_active_snapshot();
  ASSERT_TRUE(load && std::holds_alternative<SnapshotCurrent>(*load));
  // The origin marks the transaction as made by the automatic mode, in contrast to the manual one
  // in the test after this.
  EXPECT_EQ(std::get<SnapshotCurrent>(*load).snapshot.origin, "auto");
  EXPECT_EQ(slurp(sysfs_ / "devices/system/cpu/cpufreq/policy0/scaling_governor"), "performance");
  {
    auto status = status_json();
    EXPECT_TRUE(status["active"].get<bool>());
    EXPECT_EQ(status["suppressedCount"].get<std::uint64_t>(), 1u);
  }

  const auto game_pid = game.pid;
  game.child = {};
  wait_gone(game_pid);
  // The fake clock starts from the present time because the earlier passes ran on the real one; a
  // small made-up number would lie before the times they recorded.
  std::uint64_t now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  set_clock_for_test([&] { return now; });
  tick();
  state = *load_suppression_state();
  EXPECT_EQ(state->exitSeenAtUnixMs, now) << "the first pass without the game only notes it";
  ASSERT_TRUE(entry_for(*state, hog.pid));
  // The grace period is 8000 ms from the pass that noted the exit: at 7999 the journal is still
  // there, and one millisecond later the hog is given back.
  now += 7999;
  tick();
  EXPECT_TRUE(fs::exists(*state_dir() / "auto-suppression.json")) << "still within the grace period";
  now += 1;
  tick();
  EXPECT_FALSE(fs::exists(*state_dir() / "auto-suppression.json"));
  EXPECT_EQ(nice_of(hog.pid), 0);

  // Giving back the background programs and undoing the applied plan are separate steps. tick did
  // the first; this call restores the governor and removes the snapshot.
  auto restored = exit_restore_check();
  ASSERT_TRUE(restored) << restored.error();
  ASSERT_TRUE(*restored);
  EXPECT_EQ((*restored)->message, "检测到 Varo 已退出或进程已变化，已自动恢复系统原值");
  EXPECT_EQ(slurp(sysfs_ / "devices/system/cpu/cpufreq/policy0/scaling_governor"), "powersave");
  EXPECT_FALSE(fs::exists(*runtime::snapshot_path()));
}

TEST_F(AutoMode, SwitchingOffGivesBackAtOnceAndKeepsAManualTransaction) {
  auto a = start("hog.exe", "90");
  auto b = start("other.exe", "90");
  AutoSuppressionState state;
  suppress_until_lowered(state, {}, a.pid);
  // The first wait may already have lowered both programs, in which case this one returns without
  // another pass.
  suppress_until_lowered(state, {}, b.pid);
  if (HasFatalFailure()) return;
  // A snapshot as a user's own transaction would leave it, with no origin set to "auto". Switching
  // the mode off must not touch it.
  TransactionSnapshot manual;
  manual.transaction_id = "txn-1-1-0";
  manual.state = TransactionState::Applied;
  manual.applied.push_back({{Capability::GameDvr, "hkcu:System\\GameConfigStore:GameDVR_Enabled", "0"}, "1"});
  ASSERT_TRUE(runtime::save_snapshot(manual));
  // No tick follows, so the checks below show that set_config itself gives the programs back.
  auto saved = set_config(false, {"X.exe"});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(nice_of(a.pid), 0);
  EXPECT_EQ(nice_of(b.pid), 0);
  EXPECT_FALSE(fs::exists(*state_dir() / "auto-suppression.json"));
  // Compares the exact text of the file: "X.exe" is stored in lower case, and the mode that was
  // not passed in is written out as well.
  EXPECT_EQ(
      slurp(*state_dir() / "auto-mode.json"),
      "{\n  \"enabled\": false,\n  \"whitelist\": [\n    \"x.exe\"\n  ],\n  \"optimizeMode\": \"competitive\"\n}");
  EXPECT_TRUE(fs::exists(*runtime::snapshot_path())) << "a transaction the user applied stays";
}

TEST_F(AutoMode, TheSameLoadErrorIsPrintedOncePer600Seconds) {
  // A link to itself where the settings file should be: no open gets through it, root's neither,
  // and the reader leaves it in place, so every tick meets the same error.
  fs::create_directories(*state_dir());
  fs::create_symlink("auto-mode.json", *state_dir() / "auto-mode.json");
  std::uint64_t now = 5'000'000;
  set_clock_for_test([&] { return now; });
  auto lines = [](const std::string& err) {
    std::size_t n = 0;
    for (auto at = err.find("自动游戏模式执行失败：读取自动模式配置失败："); at != std::string::npos;
         at = err.find("自动游戏模式执行失败：读取自动模式配置失败：", at + 1))
      ++n;
    return n;
  };
  // The error is printed at 5,000,000, stays silent 5 seconds later and still at 599,999 ms, and
  // is printed again at exactly 600,000 ms.
  const struct {
    std::uint64_t at;
    std::size_t printed;
  } steps[] = {{5'000'000, 1}, {5'005'000, 0}, {5'599'999, 0}, {5'600'000, 1}};
  for (const auto& s : steps) {
    now = s.at;
    // Captured anew for each step, so a line printed earlier is not counted again.
    testing::internal::CaptureStderr();
    tick();
    EXPECT_EQ(lines(testing::internal::GetCapturedStderr()), s.printed) << s.at;
  }
}
