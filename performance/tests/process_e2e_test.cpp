// Process tuning against real processes: a stand-in game (fake-game, copied under the game's file
// name) with busy and idle threads. Only the test's own children are ever changed.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/process.hpp"
#include "core/procfs.hpp"
#include "core/testing/cpu_group.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/text.hpp"
#include "performance/background.hpp"
#include "performance/process_tuning.hpp"
#include "performance/targets.hpp"
#include "platform/process_control.hpp"

using namespace varo::performance;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A stand-in game: its pid and thread ids (busy threads first, in the order asked).
struct Game {
  varo::process::Child child;
  std::uint32_t pid = 0;
  std::vector<std::uint32_t> tids;
};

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

std::vector<std::uint32_t> numbers_after(const std::string& line, std::string_view word) {
  std::vector<std::uint32_t> out;
  if (!line.starts_with(word)) return out;
  std::istringstream in(line.substr(word.size()));
  std::uint32_t n;
  while (in >> n) out.push_back(n);
  return out;
}

// The pid is free again once the process has been reaped (its grandchildren are reaped by init).
void wait_gone(std::uint32_t pid) {
  for (int i = 0; i < 250 && fs::exists("/proc/" + std::to_string(pid)); ++i) std::this_thread::sleep_for(20ms);
}

int nice_of(std::uint32_t tid) {
  errno = 0;
  return ::getpriority(PRIO_PROCESS, tid);
}

// The CPUs this test process was given (its main thread's, which the stand-ins it starts inherit).
std::uint64_t own_cpus() {
  const auto self = varo::platform::process_control::open(static_cast<std::uint32_t>(::getpid()), false);
  if (!self) return 0;
  return varo::platform::process_control::affinity(*self).value_or(0);
}
std::uint64_t cpus_of(pid_t tid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::uint64_t out = 0;
  if (::sched_getaffinity(tid, sizeof set, &set) == 0)
    for (int c = 0; c < 64; ++c)
      if (CPU_ISSET(c, &set)) out |= 1ull << c;
  return out;
}
int pin(pid_t tid, std::uint64_t mask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = 0; c < 64; ++c)
    if (mask & (1ull << c)) CPU_SET(c, &set);
  return ::sched_setaffinity(tid, sizeof set, &set);
}

// What Linux keeps per thread and the tuner must give back: nice, I/O class and level, affinity,
// policy.
struct ThreadState {
  int nice = 0;
  long ioprio = 0;
  std::uint64_t cpus = 0;
  int policy = 0;
  bool operator==(const ThreadState&) const = default;
};
std::map<std::uint32_t, ThreadState> thread_states(std::uint32_t pid) {
  std::map<std::uint32_t, ThreadState> out;
  for (auto tid : varo::procfs::thread_ids(pid)) {
    ThreadState s;
    s.nice = nice_of(tid);
    s.ioprio = ::syscall(SYS_ioprio_get, 1, static_cast<int>(tid));
    s.cpus = cpus_of(static_cast<pid_t>(tid));
    s.policy = ::sched_getscheduler(static_cast<pid_t>(tid));
    out[tid] = s;
  }
  return out;
}
std::string describe(const std::map<std::uint32_t, ThreadState>& states) {
  std::string out;
  for (const auto& [tid, s] : states)
    out += fmt::format("{}: nice {} io {:#x} cpus {:#x} policy {}; ", tid, s.nice, s.ioprio, s.cpus, s.policy);
  return out;
}
int io_of(int cls, int level) { return cls << 13 | level; }

class GameProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    for (const char* name : {"r5varo_dx12.exe", "r5varo.exe", "other.exe"})
      fs::copy_file(FAKE_GAME, dir_ / name, fs::copy_options::overwrite_existing);
  }

  Game start(const std::string& name, std::vector<std::string> prefix = {}) {
    Game g;
    varo::process::Spec s;
    std::vector<std::string> args{"--busy", "40,20,14.9", "--idle", "2", "--seconds", "120"};
    if (prefix.empty()) {
      s.program = dir_ / name;
      s.args = args;
    } else {
      s.program = prefix[0];
      s.args.assign(prefix.begin() + 1, prefix.end());
      s.args.push_back((dir_ / name).string());
      s.args.insert(s.args.end(), args.begin(), args.end());
    }
    s.pipe_stdin = false;
    auto c = varo::process::spawn(s);
    EXPECT_TRUE(c) << (c ? "" : c.error());
    if (!c) return g;
    g.child = std::move(*c);
    std::string line = read_line(g.child.stdout_fd(), 20s);
    if (line.starts_with("started ")) line = read_line(g.child.stdout_fd(), 20s);
    const auto ids = numbers_after(line, "ready ");
    EXPECT_EQ(ids.size(), 6u);
    if (ids.size() == 6) g.pid = ids[0], g.tids.assign(ids.begin() + 1, ids.end());
    return g;
  }

  varo::testing::TempDir dir_;
};

// Measures until the choice is the expected one (a loaded machine may starve a thread once).
std::vector<std::uint32_t> frame_threads(std::uint32_t pid, std::string_view exe,
                                         const std::vector<std::uint32_t>& expected) {
  varo::Result<std::vector<std::uint32_t>> got = varo::fail("未测量");
  for (int attempt = 0; attempt < 6; ++attempt) {
    got = process::find_writable_frame_threads(pid, exe);
    if (got && *got == expected) break;
  }
  return got ? *got : std::vector<std::uint32_t>{};
}

}  // namespace

TEST_F(GameProcess, IdentityAndFrameThreadsOfTheDirectX12Build) {
  // The shares are read over 200 ms: they are the ones asked only where the stand-in runs when it
  // asks, and where the measuring side is not held between reading a thread and reading the clock.
  // On a machine whose every core is busy, a group of their own with the top weight gives them that.
  std::unique_ptr<varo::testing::CpuGroup> cpu;
  if (::geteuid() == 0) {
    auto made = varo::testing::CpuGroup::create();
    const auto joined = made ? (*made)->add(::getpid()) : varo::Status(varo::fail(made.error()));
    if (joined) cpu = std::move(*made);
    else std::fprintf(stderr, "measured without a CPU group of its own: %s\n", joined.error().c_str());
  }
  Game g = start("r5varo_dx12.exe");
  ASSERT_NE(g.pid, 0u);
  const auto id = process::varo_executable_path(g.pid);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->path, (fs::canonical(dir_.path()) / "r5varo_dx12.exe").string());
  EXPECT_EQ(id->creation, *varo::procfs::creation_filetime(g.pid));
  const auto scan = auto_mode::find_varo_process_among({1, g.pid});
  ASSERT_TRUE(scan.running);
  EXPECT_EQ(scan.executable, "r5varo_dx12.exe");
  EXPECT_EQ(identity_json(scan).dump().find(R"({"running":true,"processId":)"), 0u);
  EXPECT_EQ(identity_json({}).dump(),
            R"({"running":false,"processId":null,"executable":null,"executablePath":null,"creationTime":null})");
  EXPECT_TRUE(process::verify_identity(g.pid, id->path, id->creation));
  // The 40 % thread first, then the 20 % one; 14.9 % is below the threshold.
  EXPECT_EQ(frame_threads(g.pid, "r5varo_dx12.exe", {g.tids[0], g.tids[1]}),
            (std::vector<std::uint32_t>{g.tids[0], g.tids[1]}));
  EXPECT_EQ(frame_threads(g.pid, "r5varo.exe", {g.tids[0]}), (std::vector<std::uint32_t>{g.tids[0]}));

  // Boosting a frame thread and putting it back, read through the thread priority levels.
  ASSERT_EQ(process::read_thread_priority(g.tids[0]), 0);
  ASSERT_TRUE(process::set_thread_priority_checked(g.tids[0], process::kThreadPriorityAboveNormal).has_value() ||
              ::geteuid() != 0);
  if (::geteuid() == 0) {
    EXPECT_EQ(nice_of(g.tids[0]), -2);
    EXPECT_TRUE(process::set_thread_priority_checked(g.tids[0], 0));
    EXPECT_EQ(nice_of(g.tids[0]), 0);
  }
  g.child.kill();
  EXPECT_EQ(process::verify_identity(g.pid, id->path, id->creation).error(), "无法读取 Varo 进程身份");
  EXPECT_EQ(process::sample_thread_cpu(g.pid).error(), "无法采样 Varo 线程时间（进程可能已退出）");
}

TEST_F(GameProcess, ClassAffinityIoAndThrottlingOfEveryThread) {
  if (::geteuid() != 0) GTEST_SKIP() << "raising a priority needs root";
  Game g = start("r5varo.exe");
  ASSERT_NE(g.pid, 0u);
  const auto id = *process::varo_executable_path(g.pid);
  // A thread the game raised keeps its offset when the class changes.
  ASSERT_EQ(::setpriority(PRIO_PROCESS, g.tids[1], -2), 0);
  ASSERT_TRUE(process::set_priority_class(g.pid, "high"));
  for (auto tid : varo::procfs::thread_ids(g.pid)) EXPECT_EQ(nice_of(tid), tid == g.tids[1] ? -12 : -10) << tid;
  EXPECT_EQ(process::read_priority_class_name(g.pid), "high");
  ASSERT_TRUE(process::set_priority_class(g.pid, "normal"));
  EXPECT_EQ(nice_of(g.pid), 0);
  EXPECT_EQ(nice_of(g.tids[1]), -2);

  // Back to all available from one core: the CPUs this test was given (it may run pinned, and a
  // cpuset may hold back some online ones), not one more.
  const auto own = own_cpus();
  ASSERT_NE(own, 0u);
  const std::uint64_t lowest = own & (~own + 1);
  ASSERT_TRUE(process::set_affinity_mask(g.pid, lowest));
  EXPECT_EQ(process::read_affinity_mask(g.pid), lowest);
  const auto all = process::available_cpu_mask(g.pid);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, own);
  ASSERT_TRUE(process::set_affinity_mask(g.pid, *all));
  EXPECT_EQ(process::read_affinity_mask(g.pid), own);
  EXPECT_EQ(process::set_affinity_mask(g.pid, 1ull << 63 | 1).error(), "CPU 亲和性掩码超出当前处理器组");

  const auto handle = process::open_game_for_qos(process::TrustedIdentity{g.pid, id.path, id.creation}, g.pid);
  ASSERT_TRUE(handle) << handle.error();
  ASSERT_TRUE(process::set_qos(*handle, process::kIoPriorityClass, 3));
  EXPECT_EQ(process::query_qos(*handle, process::kIoPriorityClass), "3");
  ASSERT_TRUE(process::set_qos(*handle, process::kIoPriorityClass, 0));
  EXPECT_EQ(process::query_qos(*handle, process::kIoPriorityClass), "0");
  EXPECT_EQ(process::query_qos(*handle, process::kPagePriorityClass), "5");
  ASSERT_TRUE(process::set_qos(*handle, process::kPagePriorityClass, 3));
  EXPECT_EQ(process::query_qos(*handle, process::kPagePriorityClass), "3");
  EXPECT_EQ(process::read_gpu_priority(*handle), 2);

  // Throttling: SCHED_BATCH on every thread, and the text forms of the background operations.
  auto bg = process::open_for_update(g.pid);
  ASSERT_TRUE(bg);
  EXPECT_EQ(process::read_power_throttling(*bg), "raw:0:0");
  ASSERT_TRUE(process::set_background_throttling(g.pid, "on"));
  for (auto tid : varo::procfs::thread_ids(g.pid)) EXPECT_EQ(::sched_getscheduler(tid), SCHED_BATCH);
  EXPECT_EQ(process::read_power_throttling(*bg), "on");
  ASSERT_TRUE(process::set_background_throttling(g.pid, "off"));
  EXPECT_EQ(::sched_getscheduler(g.pid), SCHED_OTHER);
  EXPECT_EQ(process::read_power_throttling(*bg), "off");
  ASSERT_TRUE(process::set_background_priority(g.pid, "16384"));
  EXPECT_EQ(process::read_priority_class(*bg), "16384");
  EXPECT_EQ(nice_of(g.pid), 10);

  // A lowered process is put back; one whose class changed meanwhile is left alone.
  auto_mode::SuppressionEntry entry{g.pid, "r5varo.exe", id.creation, "32", true, "raw:0:0"};
  ASSERT_TRUE(process::set_background_throttling(g.pid, "on"));
  ASSERT_EQ(auto_mode::restore_entry(entry), false);
  EXPECT_EQ(process::read_priority_class(*bg), "32");
  EXPECT_EQ(process::read_power_throttling(*bg), "raw:0:0");
  entry.creationTime += 1;  // as if the pid now named another process
  EXPECT_EQ(auto_mode::restore_entry(entry), true);
  EXPECT_EQ(background_throttle::check_unchanged(id.creation + 1, g.pid).error(),
            "目标进程身份已变化（PID 疑似复用），拒绝写入");
  EXPECT_TRUE(background_throttle::check_unchanged(id.creation, g.pid));
}

// "All available" is what the program was given, or what the game already had: a program pinned
// to some cores (as its user may start it, or a test suite under taskset) never spreads a game over
// cores it was not given, nor takes from a game a core it runs on.
TEST_F(GameProcess, AllAvailableIsWhatTheProgramOrTheGameWasGiven) {
  const std::uint64_t had = own_cpus();
  if (std::popcount(had) < 3) GTEST_SKIP() << "needs three CPUs";
  const std::uint64_t top = std::uint64_t{1} << (63 - std::countl_zero(had));
  const std::uint64_t given = had & ~top, lowest = had & (~had + 1);
  ASSERT_EQ(pin(0, given), 0);  // the main thread: what the stand-in and this process are given
  struct Back {
    std::uint64_t mask;
    ~Back() { (void)pin(0, mask); }
  } back{had};
  Game g = start("r5varo.exe");
  ASSERT_NE(g.pid, 0u);
  ASSERT_EQ(cpus_of(static_cast<pid_t>(g.pid)), given);
  struct Case {
    std::uint64_t game, all;
    const char* what;
  };
  for (const Case& c :
       {Case{lowest, given, "held to one core of the program's"}, Case{given, given, "on the program's"},
        Case{had, had, "given more than the program"}, Case{top, given | top, "on a core apart"}}) {
    for (auto tid : varo::procfs::thread_ids(g.pid)) ASSERT_EQ(pin(static_cast<pid_t>(tid), c.game), 0) << c.what;
    const auto all = process::available_cpu_mask(g.pid);
    ASSERT_TRUE(all) << c.what << ": " << all.error();
    EXPECT_EQ(*all, c.all) << c.what;
    ASSERT_TRUE(process::set_affinity_mask(g.pid, *all)) << c.what;
    for (auto tid : varo::procfs::thread_ids(g.pid)) EXPECT_EQ(cpus_of(static_cast<pid_t>(tid)), c.all) << c.what;
  }
}

// Apply and restore as the transaction does (read the original, write, read back, write the
// original, read back): every thread ends as it began, for every nice and I/O class a game may
// have been started with, with threads of their own nice, I/O priority and affinity among them.
TEST_F(GameProcess, ApplyAndRestoreGiveEveryThreadBackWhatItHad) {
  if (::geteuid() != 0) GTEST_SKIP() << "setting any nice and I/O class on the stand-in needs root";
  Game g = start("r5varo.exe");
  ASSERT_NE(g.pid, 0u);
  const auto id = *process::varo_executable_path(g.pid);
  ApplyContext ctx;
  ctx.trusted = process::TrustedIdentity{g.pid, id.path, id.creation};
  const std::string pid = std::to_string(g.pid);
  const PlannedChange priority{Capability::VaroProcessPriority, "process:" + pid + ":priority", ""};
  const PlannedChange io{Capability::VaroIoPriority, "process:" + pid + ":io-priority", ""};
  const PlannedChange affinity{Capability::VaroCpuAffinity, "process:" + pid + ":affinity", ""};
  const auto round_trip = [&](const PlannedChange& c, const std::string& wanted_if_same, const std::string& wanted,
                              const std::string& what) {
    const auto before = thread_states(g.pid);
    const auto original = read_original(ctx, c);
    ASSERT_TRUE(original) << what << ": " << original.error();
    const std::string desired = *original == wanted ? wanted_if_same : wanted;
    ASSERT_TRUE(apply_change(ctx, c, desired)) << what;
    if (c.capability != Capability::VaroCpuAffinity) {  // a cpuset may hold the read-back to fewer CPUs
      const auto seen = verify_change(ctx, c, desired);
      EXPECT_TRUE(seen) << what << ": " << (seen ? "" : seen.error());
    }
    ASSERT_TRUE(apply_change(ctx, c, *original)) << what;
    const auto back = verify_change(ctx, c, *original);
    EXPECT_TRUE(back) << what << ": " << (back ? "" : back.error());
    EXPECT_EQ(describe(thread_states(g.pid)), describe(before)) << what << " → " << desired << " → " << *original;
  };

  // Every nice, with one thread 3 above the rest and one 2 below (as far as the range allows).
  for (int nice = -20; nice <= 19; ++nice) {
    for (auto tid : varo::procfs::thread_ids(g.pid)) ASSERT_EQ(::setpriority(PRIO_PROCESS, tid, nice), 0);
    ASSERT_EQ(::setpriority(PRIO_PROCESS, g.tids[1], std::min(nice + 3, 19)), 0);
    ASSERT_EQ(::setpriority(PRIO_PROCESS, g.tids[3], std::max(nice - 2, -20)), 0);
    round_trip(priority, "idle", "high", fmt::format("nice {}", nice));
  }
  for (auto tid : varo::procfs::thread_ids(g.pid)) ASSERT_EQ(::setpriority(PRIO_PROCESS, tid, 0), 0);

  // Every I/O class and level ("none" follows the nice), with one thread at best effort 6.
  std::vector<std::pair<int, int>> classes{{0, 0}, {3, 0}};
  for (int level = 0; level < 8; ++level) classes.insert(classes.end(), {{1, level}, {2, level}});
  for (const auto& [cls, level] : classes) {
    for (auto tid : varo::procfs::thread_ids(g.pid)) ASSERT_EQ(::syscall(SYS_ioprio_set, 1, tid, io_of(cls, level)), 0);
    ASSERT_EQ(::syscall(SYS_ioprio_set, 1, g.tids[2], io_of(2, 6)), 0);
    round_trip(io, "0", "3", fmt::format("I/O class {} level {}", cls, level));
  }

  // A process held to some CPUs with one thread pinned to a single one of them.
  const std::uint64_t own = own_cpus();
  if (std::popcount(own) < 3) GTEST_SKIP() << "the affinity case needs three CPUs";
  const std::uint64_t lowest = own & (~own + 1);
  const std::uint64_t held = own & ~lowest;
  const std::uint64_t pinned = held & (~held + 1);
  for (auto tid : varo::procfs::thread_ids(g.pid)) ASSERT_EQ(pin(static_cast<pid_t>(tid), held), 0);
  ASSERT_EQ(pin(static_cast<pid_t>(g.tids[0]), pinned), 0);
  round_trip(affinity, fmt::format("0x{:X}", held), fmt::format("0x{:X}", lowest), "affinity");
}

// A released background program gets each thread's own nice and policy back: "0 TS; 19 B; 19 TS".
TEST_F(GameProcess, AReleasedBackgroundProgramGetsEachThreadsOwnValuesBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "setting the stand-in's threads apart needs root";
  Game g = start("other.exe");
  ASSERT_NE(g.pid, 0u);
  const sched_param none{};
  ASSERT_EQ(::setpriority(PRIO_PROCESS, g.tids[0], 19), 0);
  ASSERT_EQ(::sched_setscheduler(static_cast<pid_t>(g.tids[0]), SCHED_BATCH, &none), 0);
  ASSERT_EQ(::setpriority(PRIO_PROCESS, g.tids[1], 19), 0);
  ASSERT_EQ(::setpriority(PRIO_PROCESS, g.tids[2], 5), 0);
  const auto before = thread_states(g.pid);
  auto handle = process::open_for_update(g.pid);
  ASSERT_TRUE(handle);
  const auto original = *process::read_priority_class(*handle);
  const auto throttle = *process::read_power_throttling(*handle);
  ASSERT_EQ(original, "32");
  ASSERT_TRUE(process::write_priority_class(*handle, "16384"));
  ASSERT_EQ(process::read_priority_class(*handle), "16384");
  ASSERT_TRUE(process::write_power_throttling(*handle, 1, 1));
  for (auto tid : varo::procfs::thread_ids(g.pid)) EXPECT_EQ(::sched_getscheduler(tid), SCHED_BATCH);
  const auto_mode::SuppressionEntry entry{g.pid, "other.exe", handle->creation, original, true, throttle};
  ASSERT_EQ(auto_mode::restore_entry(entry), false);
  EXPECT_EQ(describe(thread_states(g.pid)), describe(before));
}

TEST_F(GameProcess, WithoutTheRightToRaiseNothingChanges) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the game as another user";
  Game g = start("r5varo.exe", {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all"});
  ASSERT_NE(g.pid, 0u);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NICE, &none) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(2);
    const auto r = process::set_priority_class(g.pid, "high");
    const std::string text = r ? "ok" : r.error();
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(text, "设置进程 " + std::to_string(g.pid) + " 优先级失败（errno 13：权限不足，拒绝访问）");
  for (auto tid : varo::procfs::thread_ids(g.pid)) EXPECT_EQ(nice_of(tid), 0);
}

TEST_F(GameProcess, AGameRestartedUnderTheSamePidIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a process under a chosen pid needs root";
  Game first = start("r5varo_dx12.exe");
  ASSERT_NE(first.pid, 0u);
  const auto id = *process::varo_executable_path(first.pid);
  first.child.kill();
  wait_gone(first.pid);
  // Creation times count in clock ticks: the second instance starts ticks later, as any real
  // restart does.
  std::this_thread::sleep_for(50ms);

  Game again = start("r5varo_dx12.exe", {FAKE_GAME, "--with-pid", std::to_string(first.pid), "--"});
  if (again.pid == 0) GTEST_SKIP() << "this system refuses to hand out a chosen pid";
  ASSERT_EQ(again.pid, first.pid);
  EXPECT_EQ(process::verify_identity(first.pid, id.path, id.creation).error(),
            "Varo 进程身份已变化，拒绝继续访问该 PID");
  EXPECT_EQ(process::open_game_for_qos(process::TrustedIdentity{first.pid, id.path, id.creation}, first.pid).error(),
            "Varo 进程身份已变化，拒绝继续访问该 PID");
  EXPECT_EQ(process::open_game_for_qos(std::nullopt, first.pid).error(), "缺少可信 Varo 进程身份，拒绝访问进程 QoS");
  EXPECT_EQ(
      process::open_game_for_qos(process::TrustedIdentity{first.pid + 1, id.path, id.creation}, first.pid).error(),
      "进程 QoS PID 与预览身份不一致");
  // A game change of the first instance is no longer restorable; other changes are.
  process::RecordedIdentity recorded{first.pid, id.path, id.creation};
  const std::string target = "process:" + std::to_string(first.pid) + ":priority";
  EXPECT_FALSE(process::change_restorable(Capability::VaroProcessPriority, target, recorded));
  EXPECT_TRUE(process::change_restorable(Capability::GameDvr, target, recorded));
  EXPECT_TRUE(process::change_restorable(Capability::VaroProcessPriority, "process:0:priority", recorded));
  EXPECT_TRUE(process::change_restorable(Capability::VaroProcessPriority, "process:x", recorded));
  const auto live = *process::varo_executable_path(first.pid);
  recorded.creation = live.creation;
  EXPECT_TRUE(process::change_restorable(Capability::VaroProcessPriority, target, recorded));
  again.child.kill();
  wait_gone(first.pid);

  // Another program under that pid.
  Game other = start("other.exe", {FAKE_GAME, "--with-pid", std::to_string(first.pid), "--"});
  ASSERT_EQ(other.pid, first.pid);
  EXPECT_EQ(process::verify_identity(first.pid, id.path, id.creation).error(), "目标进程不是 Varo 可执行文件");
  other.child.kill();
}

TEST_F(GameProcess, AWineProgramIsNamedByItsFirstArgument) {
  // The loader is the image; the game's own Windows path (drive Z:) is its first argument.
  const std::string windows_path = "Z:" + std::string(fs::canonical(dir_.path()) / "r5varo.exe");
  std::string arg = windows_path;
  for (char& c : arg)
    if (c == '/') c = '\\';
  varo::process::Spec s{.program = "bash", .args = {"-c", "exec -a \"$0\" sleep 60", arg}};
  s.pipe_stdin = false;
  auto c = varo::process::spawn(s);
  ASSERT_TRUE(c);
  std::uint32_t pid = static_cast<std::uint32_t>(c->pid());
  // Bounded wait for the exec to have finished. Its kernel name changes before its arguments are
  // in place, and for a moment in between its cmdline reads empty: on a busy machine the name
  // alone let the check read the process in that gap and find no Windows path.
  for (int i = 0; i < 200 && !varo::procfs::wine_argv0(pid); ++i) std::this_thread::sleep_for(20ms);
  const auto id = process::varo_executable_path(pid);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->path, (fs::canonical(dir_.path()) / "r5varo.exe").string());
  EXPECT_EQ(auto_mode::list_name(pid), "r5varo.exe");
  const auto scan = auto_mode::find_varo_process_among({pid});
  EXPECT_TRUE(scan.running);
  EXPECT_EQ(scan.executable, "r5varo.exe");
  c->kill();
}

TEST(ProcessList, LongAndBrokenNamesAreCutAndReplaced) {
  const std::string long_name = "C:\\" + std::string(300, 'n') + ".exe";
  const std::string broken = "C:\\bad\xff\xfe.exe";
  std::vector<varo::process::Child> children;
  for (const auto& arg : {long_name, broken}) {
    varo::process::Spec s{.program = "bash", .args = {"-c", "exec -a \"$0\" sleep 60", arg}};
    s.pipe_stdin = false;
    auto c = varo::process::spawn(s);
    ASSERT_TRUE(c);
    children.push_back(std::move(*c));
  }
  for (auto& c : children) {
    const auto pid = static_cast<std::uint32_t>(c.pid());
    // Until the exec has put the arguments in place (the kernel name changes first), as above.
    for (int i = 0; i < 200 && !varo::procfs::wine_argv0(pid); ++i) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(auto_mode::list_name(static_cast<std::uint32_t>(children[0].pid())), std::string(260, 'n'));
  EXPECT_EQ(auto_mode::list_name(static_cast<std::uint32_t>(children[1].pid())), "bad\xEF\xBF\xBD\xEF\xBF\xBD.exe");
  const auto list = auto_mode::check_suppressible();
  const auto it = std::find_if(list.begin(), list.end(),
                               [&](const auto& p) { return p.pid == static_cast<std::uint32_t>(children[1].pid()); });
  ASSERT_NE(it, list.end());
  EXPECT_TRUE(varo::text::is_valid_utf8(it->name));
  for (auto& c : children) c.kill();
  // Gone processes: their names and identities are errors, never exceptions.
  EXPECT_EQ(auto_mode::list_name(static_cast<std::uint32_t>(children[0].pid())), "");
  EXPECT_EQ(background_throttle::process_identity(static_cast<std::uint32_t>(children[0].pid())).error(),
            "无法访问目标进程（可能为受保护系统进程）");
}
