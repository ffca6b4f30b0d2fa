#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "media/capture/capture_client.hpp"
#include "media/encode/children.hpp"
#include "media/tests/test_support.hpp"

namespace varo::media::capture {
namespace {

namespace fs = std::filesystem;
using namespace testsupport;

// A process of ours that the test ends itself (kill + reap) when it is still around.
struct Leftover {
  int pid = -1;
  explicit Leftover(const fs::path& program, std::vector<std::string> args = {}) {
    process::Spec spec;
    spec.program = program;
    spec.args = std::move(args);
    spec.pipe_stdin = spec.pipe_stdout = spec.pipe_stderr = false;
    auto child = process::spawn(spec);
    EXPECT_TRUE(child) << (child ? "" : child.error());
    if (child) {
      pid = child->pid();
      child->detach();
    }
  }
  ~Leftover() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::uint32_t id() const { return static_cast<std::uint32_t>(pid); }
  bool alive() const { return process::alive(pid); }
};

class ChildrenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_data();
    file = *encode::children::registry_path();
    std::error_code ec;
    fs::remove(file, ec);
  }
  // The registry is the whole process's: what a case wrote there (a damaged file, an id of no
  // helper) would stand in the way of the next test that starts a helper.
  void TearDown() override {
    std::error_code ec;
    fs::remove(file, ec);
  }
  fs::path file;
};

TEST_F(ChildrenTest, RegistryLivesInTheProductFolder) {
  EXPECT_EQ(file, app_data() / "local" / "VaroVodorez" / "share" / "capture-children.txt");
}

TEST_F(ChildrenTest, ParsingKeepsOnlyValidLinesOfKnownPrograms) {
  auto entries = encode::children::parse_entries(
      "# note\r\n\n12 lumo-capture\nx ffmpeg\n13 other\n  14   cloudflared   extra\r\n+15 FFMPEG 777\n0 ffmpeg\n"
      "4294967296 ffmpeg\n+ ffmpeg\n-3 ffmpeg\n4294967295 lumo-capture");
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].pid, 12u);
  EXPECT_EQ(entries[1].pid, 14u);
  EXPECT_EQ(entries[1].name, "cloudflared");
  EXPECT_FALSE(entries[1].start_ticks);
  EXPECT_EQ(entries[2].pid, 15u);
  EXPECT_EQ(entries[2].name, "FFMPEG");
  EXPECT_EQ(entries[2].start_ticks, 777u);
  EXPECT_EQ(entries[3].pid, 4294967295u);
}

TEST_F(ChildrenTest, ForgetRewritesTheRemainingLinesAndDeletesAnEmptyRegistry) {
  write_file(file, "# note\n\n12 lumo-capture\nx ffmpeg\n13 other\n  14   cloudflared   extra\n");
  encode::children::forget_child(12);
  EXPECT_EQ(read_file(file), "14 cloudflared\n");
  encode::children::forget_child(14);
  EXPECT_FALSE(fs::exists(file));

  write_file(file, "# only a comment\nnonsense\n");
  encode::children::forget_child(99);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(ChildrenTest, RememberWritesKnownProgramsWithTheirStartTime) {
  encode::children::remember_child(0, "ffmpeg");
  encode::children::remember_child(42, "notepad");
  EXPECT_FALSE(fs::exists(file));

  auto self = static_cast<std::uint32_t>(::getpid());
  encode::children::remember_child(self, "FFMPEG");
  auto ticks = process::start_ticks(::getpid());
  ASSERT_TRUE(ticks);
  EXPECT_EQ(read_file(file), fmt::format("{} FFMPEG {}\n", self, *ticks));
}

TEST_F(ChildrenTest, AnUnreadableRegistryIsLeftAloneAndLogged) {
  const std::string bad = "12 lumo-capture\n\xff\xfe 13 ffmpeg\n";
  write_file(file, bad);
  encode::children::forget_child(12);
  EXPECT_EQ(read_file(file), bad);
  auto before = log_count("回收残留采集进程：登记表读取失败：");
  encode::children::reap_stale_children();
  EXPECT_EQ(read_file(file), bad);
  EXPECT_EQ(log_count("回收残留采集进程：登记表读取失败："), before + 1);
}

TEST_F(ChildrenTest, StartupReapKillsLeftoversAndSparesProcessesThatOnlyShareThePid) {
  TempDir dir;
  auto helper = install_fake(dir.path, "lumo-capture", "hang");
  Leftover leftover(helper);                // registered by a crashed session
  Leftover leftover2(helper);               // a second one, registered without a start time
  Leftover same_number(helper);             // same image, but not the process that was registered
  Leftover other_program("sleep", {"30"});  // a pid that now belongs to another program
  ASSERT_TRUE(eventually([&] { return encode::children::is_running_as(leftover.id(), "lumo-capture"); }));
  ASSERT_TRUE(eventually([&] { return encode::children::is_running_as(leftover2.id(), "lumo-capture"); }));
  ASSERT_TRUE(eventually([&] { return encode::children::is_running_as(same_number.id(), "lumo-capture"); }));

  encode::children::remember_child(leftover.id(), "lumo-capture");
  auto ticks = process::start_ticks(same_number.pid);
  ASSERT_TRUE(ticks);
  std::ofstream(file, std::ios::app) << leftover2.id() << " LUMO-CAPTURE\n"
                                     << same_number.id() << " lumo-capture " << (*ticks + 1) << "\n"
                                     << other_program.id() << " lumo-capture\n";

  encode::children::reap_stale_children();

  EXPECT_TRUE(eventually([&] { return !leftover.alive() && !leftover2.alive(); }));
  EXPECT_TRUE(same_number.alive());
  EXPECT_TRUE(other_program.alive());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(log_count(fmt::format("已回收上次残留的采集进程：[{}, {}]", leftover.id(), leftover2.id())), 1u);
}

TEST_F(ChildrenTest, ReapWithoutRegistryDoesNothing) {
  auto before = log_count("回收残留采集进程");
  encode::children::reap_stale();
  EXPECT_EQ(log_count("回收残留采集进程"), before);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(ChildrenTest, KillTrackedHelpersEndsOnlyRunningHelpersAndForgetsEveryId) {
  TempDir dir;
  Leftover running(install_fake(dir.path, "lumo-capture", "hang"));
  Leftover other_program("sleep", {"30"});
  ASSERT_TRUE(eventually([&] { return encode::children::pid_runs_image(running.id(), "lumo-capture"); }));
  encode::children::remember_child(running.id(), "lumo-capture");
  encode::children::remember_child(other_program.id(), "ffmpeg");
  encode::children::remember_child(4242, "cloudflared");

  TrackedHelperPids tracked;
  tracked.pids = {0, running.id(), other_program.id()};
  {
    TrackedHelperPids poisoned;
    poisoned.pids = {running.id()};
    poisoned.poisoned = true;
    capture::kill_tracked_helpers(poisoned);
    EXPECT_TRUE(running.alive());
  }
  capture::kill_tracked_helpers(tracked);

  EXPECT_TRUE(eventually([&] { return !running.alive(); }));
  EXPECT_TRUE(other_program.alive());
  EXPECT_EQ(tracked.pids.size(), 3u);  // the session's list is not emptied
  auto left = encode::children::parse_entries(read_file(file));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].pid, 4242u);
}

}  // namespace
}  // namespace varo::media::capture
