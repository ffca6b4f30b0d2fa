// Power and timer settings against a private /sys tree, and the display-awake request against a
// stand-in logind on a private bus (dbus-daemon started here).
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "core/process.hpp"
#include "core/testing/temp_dir.hpp"
#include "performance/power_adapters.hpp"
#include "performance/registry_adapters.hpp"
#include "platform/power.hpp"

using namespace varo::performance;
namespace power = varo::platform::power;
namespace fs = std::filesystem;

namespace {

// Gives only the first line, without its newline, so a value compares equal whether or not its
// writer ended it with one. A file that cannot be opened reads as an empty string.
std::string read(const fs::path& p) {
  std::ifstream f(p);
  std::string s;
  std::getline(f, s);
  return s;
}

class FakeSysfs : public ::testing::Test {
 protected:
  void SetUp() override { power::set_sysfs_root(dir_.path()); }
  // The root is set through a free function, not held by the fixture, so it is pointed at a
  // missing path before dir_ is destroyed and a later test cannot read this tree.
  void TearDown() override { power::set_sysfs_root("/nonexistent-sysfs"); }
  // Calling this again for the same n replaces that policy's governor. The list of available
  // governors is the same for each policy and leaves out "conservative", which the refusal of an
  // unavailable governor depends on.
  void policy(int n, const std::string& governor) {
    const fs::path p = dir_ / "devices/system/cpu/cpufreq" / ("policy" + std::to_string(n));
    varo::testing::write_file(p / "scaling_governor", governor + "\n");
    varo::testing::write_file(p / "scaling_available_governors", "performance powersave schedutil ondemand\n");
  }
  fs::path governor_file(int n) {
    return dir_ / "devices/system/cpu/cpufreq" / ("policy" + std::to_string(n)) / "scaling_governor";
  }
  varo::testing::TempDir dir_;
};

}  // namespace

TEST_F(FakeSysfs, ActiveSchemeIsTheGovernorOfEveryPolicy) {
  EXPECT_EQ(power::run_powercfg({"/getactivescheme"}).exit_code, 1);  // no cpufreq at all
  policy(0, "schedutil");
  policy(1, "schedutil");
  auto q = power::run_powercfg({"/getactivescheme"});
  EXPECT_EQ(q.exit_code, 0);
  EXPECT_EQ(q.out, "Power Scheme GUID: 381b4222-f694-41f0-9685-ff5bb260df2e  (schedutil)\r\n");

  // best-available-performance stands for the High performance scheme.
  auto s = power::run_powercfg({"/setactive", "8C5E7FDA-E8BF-4A96-9A85-A6E23A8C635C"});
  // The GUID was passed in upper case, and the query below answers with it in lower case: input is
  // matched without regard to case, output is not an echo of it.
  EXPECT_EQ(s.exit_code, 0) << s.err;
  EXPECT_EQ(read(governor_file(0)), "performance");
  EXPECT_EQ(read(governor_file(1)), "performance");
  EXPECT_TRUE(power::run_powercfg({"/getactivescheme"}).out.find("8c5e7fda-e8bf-4a96-9a85-a6e23a8c635c") !=
              std::string::npos);

  // Another governor gets a GUID of its own, and switching to it restores it exactly.
  const std::string ondemand = power::governor_scheme("ondemand");
  EXPECT_NE(ondemand, power::governor_scheme("conservative"));
  // 36 characters is the bare GUID form, 8-4-4-4-12 hex digits and four hyphens, with no braces.
  EXPECT_EQ(ondemand.size(), 36u);
  ASSERT_EQ(power::run_powercfg({"/setactive", ondemand}).exit_code, 0);
  EXPECT_EQ(read(governor_file(1)), "ondemand");
  // A well-formed GUID is not enough: "conservative" has one, but no policy here lists that
  // governor, so the switch fails.
  EXPECT_EQ(power::run_powercfg({"/setactive", power::governor_scheme("conservative")}).exit_code, 1);
  EXPECT_EQ(power::run_powercfg({"/setactive", "not-a-guid"}).exit_code, 1);

  // Policies that disagree cannot name one scheme.
  policy(1, "\xff\x01");
  // Policy 0 still holds "ondemand" from the switch above, so policy 1 now differs from it, and
  // its bytes are no usable name either.
  EXPECT_EQ(power::run_powercfg({"/getactivescheme"}).exit_code, 1);
  policy(1, "powersave");
  auto mixed = power::run_powercfg({"/getactivescheme"});
  EXPECT_EQ(mixed.exit_code, 1);
  // The failed query must print nothing, so that a caller parsing the output cannot take one
  // policy's governor for the scheme of all.
  EXPECT_TRUE(mixed.out.empty());
}

TEST_F(FakeSysfs, OverlayIsThePlatformProfile) {
  // Neither profile file has been written yet, which is a different error from a file whose
  // content makes no sense, checked at the end of this test.
  EXPECT_EQ(power_overlay::read_current().error(), "当前系统不支持读取电源性能滑块");
  varo::testing::write_file(dir_ / "firmware/acpi/platform_profile_choices", "low-power balanced performance\n");
  varo::testing::write_file(dir_ / "firmware/acpi/platform_profile", "balanced\n");
  EXPECT_EQ(power_overlay::read_current(), std::string(power_overlay::kBalanced));
  ASSERT_TRUE(power_overlay::write_overlay("max-performance"));
  EXPECT_EQ(read(dir_ / "firmware/acpi/platform_profile"), "performance");
  // This profile reads back as the same word that was written, not as a GUID, so the value can be
  // handed to write_overlay again unchanged.
  EXPECT_EQ(power_overlay::read_current(), "max-performance");
  ASSERT_TRUE(power_overlay::write_overlay("961CC777-2547-4F9D-8174-7D86181B8A7A"));
  EXPECT_EQ(read(dir_ / "firmware/acpi/platform_profile"), "low-power");
  // GUIDs are accepted in either case, as just shown, but the word form is not: in capitals it is
  // neither the known word nor a GUID.
  EXPECT_EQ(power_overlay::write_overlay("MAX-PERFORMANCE").error(), "电源性能滑块值不是合法 GUID");
  EXPECT_EQ(power_overlay::write_overlay("{961cc777-2547-4f9d-8174-7d86181b8a7a}").error(),
            "电源性能滑块值不是合法 GUID");
  // This one has the full 36 characters, with an x where the first hyphen belongs, and gets its
  // own message, unlike the word and the braced form above.
  EXPECT_EQ(power_overlay::write_overlay("961cc777x2547-4f9d-8174-7d86181b8a7a").error(), "GUID 格式无效");
  // A profile Windows has no GUID for keeps one of its own, and comes back exactly.
  varo::testing::write_file(dir_ / "firmware/acpi/platform_profile_choices", "quiet balanced performance\n");
  varo::testing::write_file(dir_ / "firmware/acpi/platform_profile", "quiet\n");
  const auto quiet = power_overlay::read_current();
  ASSERT_TRUE(quiet);
  ASSERT_TRUE(power_overlay::write_overlay("max-performance"));
  // The profile was moved to "performance" first, so finding "quiet" afterwards proves that this
  // write did the work and that the identifier maps back to the name it was read from.
  ASSERT_TRUE(power_overlay::write_overlay(*quiet));
  EXPECT_EQ(read(dir_ / "firmware/acpi/platform_profile"), "quiet");
  // An empty line, bytes that are not UTF-8, and text that merely begins with a known profile
  // name: the whole line has to be a plausible name, not just its start.
  for (const char* junk : {"\n", "\xff\xfe\n", "balanced; rm -rf /\n"}) {
    varo::testing::write_file(dir_ / "firmware/acpi/platform_profile", junk);
    EXPECT_EQ(power_overlay::read_current().error(), "无法解析电源性能滑块 GUID");
  }
}

TEST(TimerResolution, LinuxTimersAreFineSoNothingIsPlanned) {
  const auto q = schedule_adapter::query_timer_resolution();
  ASSERT_TRUE(q);
  const auto [coarsest, finest, current] = *q;
  // Larger numbers mean coarser timers. With the finest equal to the current one there is nothing
  // to gain, so the plan below is empty.
  EXPECT_GE(coarsest, finest);
  EXPECT_EQ(finest, current);
  EXPECT_GE(current, 1u);
  EXPECT_EQ(schedule_adapter::plan_timer_resolution(finest, current), std::nullopt);
  EXPECT_EQ(schedule_adapter::read_current(Capability::TimerResolution, "timer:system-resolution"),
            std::to_string(current));
  // The planning rule itself, for a coarser system.
  EXPECT_EQ(schedule_adapter::plan_timer_resolution(5000, 156250), 5000u);
  // The arguments are the finest and the current interval. A current 10000 is coarser than 5000,
  // so 5000 is planned; once both are 5000 the answer is nullopt.
  EXPECT_EQ(schedule_adapter::plan_timer_resolution(5000, 10000), 5000u);
  EXPECT_EQ(schedule_adapter::plan_timer_resolution(5000, 5000), std::nullopt);
  // The plan follows the finest interval the system reports, not a fixed 5000: here it stops at
  // 10000.
  EXPECT_EQ(schedule_adapter::plan_timer_resolution(10000, 156250), 10000u);
  EXPECT_EQ(schedule_adapter::plan_timer_resolution(10000, 10000), std::nullopt);
  // A restore gives our request up instead of asking for the old interval again.
  ASSERT_TRUE(schedule_adapter::set_timer_resolution(current));
  EXPECT_EQ(schedule_adapter::requested_timer_resolution(), current);
  ASSERT_TRUE(schedule_adapter::release_timer_resolution());
  // Zero stands for no request held, as opposed to a request for some interval.
  EXPECT_EQ(schedule_adapter::requested_timer_resolution(), 0u);
}

namespace {

// The signature has to agree with on_inhibit, which unpacks four strings and replies with one
// descriptor handle ("h").
constexpr const char* kLogindXml = R"(<node><interface name="org.freedesktop.login1.Manager">
  <method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="h" direction="out"/></method>
</interface></node>)";

// A stand-in logind: every Inhibit hands out the write end of a pipe and keeps the read end, so
// the test sees when the caller lets go (the read end reports hang-up).
struct Logind {
  // Guards calls and held, which the loop thread fills in on_inhibit while the test thread may
  // read them.
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<int> held;  // read ends
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
};

void on_inhibit(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                GDBusMethodInvocation* inv, gpointer data) {
  auto* s = static_cast<Logind*>(data);
  const gchar *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
  // The "&s" format lends pointers into params without copying, so the strings must not be freed,
  // and they are copied into calls below.
  g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return g_dbus_method_invocation_return_dbus_error(inv, "x.Error", "pipe");
  {
    std::lock_guard lk(s->mu);
    s->calls.push_back(std::string(what) + "|" + who + "|" + why + "|" + mode);
    s->held.push_back(p[0]);
  }
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&p[1], 1);  // takes the write end
  // The 0 is an index into the descriptor list, not a descriptor number.
  g_dbus_method_invocation_return_value_with_unix_fd_list(inv, g_variant_new("(h)", 0), fds);
  // The list owns the write end. It has to go on this side, or a copy left open here would keep
  // the pipe from hanging up after the caller closes its own.
  g_object_unref(fds);
}

// Waits up to five seconds, since the other side may let go a little later. POLLHUP is reported
// without being asked for; a timeout gives false.
bool hung_up(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 5000) > 0 && (p.revents & POLLHUP);
}

class DisplayAwake : public ::testing::Test {
 protected:
  void SetUp() override {
    varo::process::Spec s{.program = "dbus-daemon",
                          .args = {"--config-file=/usr/share/dbus-1/session.conf", "--nofork", "--print-address=1",
                                   // Its socket in this program's own temporary folder, which goes with it.
                                   "--address=unix:tmpdir=" + std::filesystem::temp_directory_path().string()}};
    // Standard output stays piped, because the daemon prints its address there.
    s.pipe_stdin = s.pipe_stderr = false;
    auto d = varo::process::spawn(s);
    ASSERT_TRUE(d) << d.error();
    bus_ = std::move(*d);
    std::string address;
    // The address is read a byte at a time up to the newline, because the daemon keeps its output
    // open and waiting for end of file would never finish. Each byte may take ten seconds.
    pollfd p{bus_.stdout_fd(), POLLIN, 0};
    char c;
    while (::poll(&p, 1, 10000) > 0 && ::read(bus_.stdout_fd(), &c, 1) == 1 && c != '\n') address += c;
    ASSERT_FALSE(address.empty());
    power::set_logind_bus(address);

    logind_.ctx = g_main_context_new();
    logind_.loop = g_main_loop_new(logind_.ctx, FALSE);
    std::promise<bool> ready;
    auto ready_f = ready.get_future();
    logind_.thread = std::thread([this, address, &ready] {
      // GDBus delivers calls on the context that is the thread default when the object is
      // registered, so this push must come before the registration for on_inhibit to run on this
      // thread.
      g_main_context_push_thread_default(logind_.ctx);
      GDBusConnection* c = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kLogindXml, nullptr);
      static const GDBusInterfaceVTable vt{on_inhibit, nullptr, nullptr, {}};
      bool ok = c && info &&
                g_dbus_connection_register_object(c, "/org/freedesktop/login1", info->interfaces[0], &vt, &logind_,
                                                  nullptr, nullptr) != 0;
      if (ok) {
        // The name is requested only after the object is registered, so whoever finds the name
        // also finds the object behind it.
        GVariant* r =
            g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 4u), nullptr,
                                        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        ok = r != nullptr;
        if (r) g_variant_unref(r);
      }
      // Reported before the loop runs: a call that arrives in between waits in the context until
      // the loop picks it up. SetUp blocks on this value, so no test body starts before it.
      ready.set_value(ok);
      if (ok) g_main_loop_run(logind_.loop);
      if (info) g_dbus_node_info_unref(info);
      if (c) g_object_unref(c);
      g_main_context_pop_thread_default(logind_.ctx);
    });
    ASSERT_TRUE(ready_f.get());
  }
  void TearDown() override {
    (void)execution_state::set_display_awake(false);
    // TearDown also runs when an ASSERT ended SetUp early. A null loop then means the thread was
    // never started and there is nothing to join.
    if (logind_.loop) {
      g_main_loop_quit(logind_.loop);
      // The thread still uses the loop and the context until it returns, so both are released only
      // after the join. The join also lets held be read below without the lock.
      logind_.thread.join();
      g_main_loop_unref(logind_.loop);
      g_main_context_unref(logind_.ctx);
    }
    for (int fd : logind_.held) ::close(fd);
    power::set_logind_bus("unix:path=/nonexistent-bus");
    bus_.kill();
  }
  varo::process::Child bus_;
  Logind logind_;
};

}  // namespace

TEST_F(DisplayAwake, TwoWritesHoldOneInhibitorAndFalseReleasesIt) {
  EXPECT_EQ(execution_state::write_display_awake("TRUE").error(), "显示唤醒值必须是 true 或 false");
  ASSERT_TRUE(execution_state::write_display_awake("true"));
  ASSERT_TRUE(execution_state::write_display_awake("true"));
  EXPECT_EQ(execution_state::read_display_awake(), "true");
  std::vector<std::string> calls;
  std::vector<int> held;
  {
    // Copied under the lock so that the checks below work on a fixed snapshot, and a failing
    // ASSERT does not depend on the loop thread.
    std::lock_guard lk(logind_.mu);
    calls = logind_.calls;
    held = logind_.held;
  }
  // Two writes of "true" reach logind once. This also protects the indexing of calls[0] and
  // held[0], as on_inhibit adds to both together.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], "idle:sleep|Varo Vodorez|Varo Vodorez 对局显示唤醒|block");
  ASSERT_TRUE(execution_state::write_display_awake("false"));
  EXPECT_EQ(execution_state::read_display_awake(), "false");
  // Seen from logind's end: the flag alone could say "false" while the descriptor, and with it the
  // inhibitor, was still held.
  EXPECT_TRUE(hung_up(held[0]));
  EXPECT_FALSE(power::awake_held());
  // Nothing held: releasing again is no error.
  EXPECT_TRUE(execution_state::write_display_awake("false"));
}

TEST(DisplayAwakeWithoutLogind, FailsAndLeavesTheFlag) {
  power::set_logind_bus("unix:path=/nonexistent-bus");
  // The flag is global, so it is set here to keep the result independent of which tests ran
  // before.
  execution_state::DISPLAY_AWAKE_HELD = false;
  const auto r = execution_state::write_display_awake("true");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("创建显示唤醒请求失败："));
  EXPECT_EQ(execution_state::read_display_awake(), "false");
}

// What a plan leaves out at its original-value check: a governor or profile file this user cannot
// write (root-owned sysfs seen by an ordinary user), and a display-awake request without logind.
TEST_F(FakeSysfs, WritabilityFollowsTheFilesOwnerAndLogind) {
  policy(0, "powersave");
  varo::testing::write_file(dir_ / "firmware/acpi/platform_profile", "balanced\n");
  EXPECT_TRUE(power::scheme_writable());
  EXPECT_TRUE(power::profile_writable());
  // Root passes permission checks whatever the file modes say, so the refusal can only be seen
  // from a process with another user id.
  if (::geteuid() == 0) {
    // Others need the execute bit to pass through the directory; without it the child would fail
    // to reach the files at all instead of being refused the write.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // Giving up root cannot be undone, so it happens in a child, and the tests that follow keep
    // their rights.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The group goes first, because after setuid the process may no longer change it. Exit code
      // 10 marks a failed drop.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
      const auto s = power::scheme_writable();
      // The exit code adds 1 for a writable scheme, 2 for a writable profile and 4 if the scheme
      // lacks the expected error. A writable scheme alone gives 1 + 4 = 5; only 0 passes. _exit
      // keeps the child from running the parent's test teardown.
      const auto p = power::profile_writable();
      ::_exit((s ? 1 : 0) | (p ? 2 : 0) | (!s && s.error().starts_with("无法写入 ") ? 0 : 4));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The printed number is the raw wait status, with the exit code in the second byte: code 5
    // shows as 1280.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  power::set_logind_bus("unix:path=/nonexistent-bus");
  EXPECT_FALSE(power::awake_available());
}
