/*
 * Checks the audio side of the capture client: the command lines, the start of a helper run, and
 * the watch on the default playback device. Helper runs use a fake program that records its
 * arguments, and the device tests replace the endpoint query and the watch period through
 * process-wide hooks. Each test that sets a hook must put it back, and only once nothing can still
 * be calling into its locals. The last test asks a real sound server started for it alone.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/process.hpp"
#include "core/threads.hpp"
#include "media/capture/capture_client.hpp"
#include "media/tests/test_support.hpp"

namespace varo::media::capture {
namespace {

namespace fs = std::filesystem;
using namespace testsupport;
using namespace std::chrono_literals;

TEST(AudioRuns, CommandLines) {
  EXPECT_EQ(process_audio_args({true, 4242, 133}),
            (std::vector<std::string>{"--capture-audio", "window", "4242", "133"}));
  EXPECT_EQ(process_audio_args({false, 0, 0}), (std::vector<std::string>{"--capture-audio", "display", "0", "0"}));
  EXPECT_EQ(microphone_args(std::nullopt), std::vector<std::string>{"--capture-microphone"});
  // A name of nothing but white space counts as no device, so no "--device" with a blank value is
  // passed on.
  EXPECT_EQ(microphone_args("   "), std::vector<std::string>{"--capture-microphone"});
  EXPECT_EQ(microphone_args("  alsa_input.usb-mic \n"),
            (std::vector<std::string>{"--capture-microphone", "--device", "alsa_input.usb-mic"}));
}

TEST(AudioRuns, WindowTargetLogsItsProcess) {
  TempDir dir;
  auto exe = install_fake(dir.path, "lumo-capture", "wait-q");
  auto before = log_count("音频采集目标：目标进程树的声音（PID 4242）");
  auto run = start_process_audio(exe, {true, 4242, 133});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(log_count("音频采集目标：目标进程树的声音（PID 4242）"), before + 1);
}

TEST(AudioRuns, InstalledRuntimeCopyWithoutMicrophonesIsRefused) {
  auto installed = *installed_runtime_path();
  const auto folder = installed.parent_path();
  install_fake(folder);
  write_file(folder / "exit.txt", "2");
  write_file(folder / "err.bin", "stage=arguments\n");
  auto r = start_microphone(installed, "mic");
  auto runs = read_lines(folder / "args.txt");
  // The folder is removed before the first ASSERT, which would leave the test at once and let
  // later tests find this installed copy. The run record is read before that for the same reason.
  fs::remove_all(folder);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error(),
      "采集组件不支持麦克风，已停止启用以避免静音麦克风轨：采集组件返回失败（--list-microphones）：stage=arguments；"
      "请更新采集组件或用 VARO_SHARE_CAPTURE_EXE 指定新版 lumo-capture 程序");
  ASSERT_EQ(runs.size(), 1u);  // the listing only; no capture run was started
  EXPECT_TRUE(runs[0].starts_with("--list-microphones\t"));

  // Any other copy starts without the listing.
  TempDir dir;
  auto exe = install_fake(dir.path, "lumo-capture", "wait-q");
  auto run = start_microphone(exe, " mic ");
  ASSERT_TRUE(run) << run.error();
  stop_helper(*run);
  runs = read_lines(dir / "args.txt");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_TRUE(runs[0].starts_with("--capture-microphone\t--device\tmic\t"));
}

// The replaced query blocks until it is released, so the call can only come back through its own
// time limit.
TEST(DefaultDevice, QueryThatHangsTimesOutAfterTwoSeconds) {
  std::atomic<bool> release{false};
  testing::set_endpoint_query([&]() -> Result<RenderEndpoint> {
    while (!release) std::this_thread::sleep_for(10ms);
    return RenderEndpoint{"late", "late"};
  });
  auto start = std::chrono::steady_clock::now();
  auto r = query_default_render_device();
  auto took = std::chrono::steady_clock::now() - start;
  // Released ahead of the assertions: if one of them ends the test early, the abandoned query must
  // still find its way out of the loop.
  release = true;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "查询超时");
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 3s);
  // The query captures `release` by reference and looks at it every 10 ms, so the wait lets it
  // finish before that variable goes out of scope.
  std::this_thread::sleep_for(50ms);  // the abandoned query returns and its answer is dropped
  testing::set_endpoint_query(nullptr);
}

// Runs the real watch thread against a device the test can change. `mutex` guards `current`, which
// the watcher reads through the query while the test writes it; `events` counts the callbacks.
struct WatchRig {
  std::mutex mutex;
  RenderEndpoint current{"sink-a", "扬声器 A"};
  std::atomic<int> events{0};
  std::shared_ptr<DefaultDeviceWatch> watch = std::make_shared<DefaultDeviceWatch>();
  std::optional<threads::Thread> thread;

  WatchRig() {
    // The period and the query are set before the thread starts, so its first look already uses
    // them.
    testing::set_watch_period(50ms);
    testing::set_endpoint_query([this]() -> Result<RenderEndpoint> {
      std::lock_guard lock(mutex);
      return current;
    });
    thread = threads::spawn("share-audio-device-watch", [this] {
      default_device_watch_thread(watch, [this](AudioPumpEvent) {
        ++events;
        return true;
      });
    });
  }
  ~WatchRig() {
    watch->stop = true;
    // The join has to come before the query is put back and the members go, because both the query
    // and the callback reach into this object.
    thread->join();
    testing::set_endpoint_query(nullptr);
    testing::set_watch_period(1000ms);
  }
  void switch_to(RenderEndpoint e) {
    std::lock_guard lock(mutex);
    current = std::move(e);
  }
};

TEST(DefaultDevice, WatcherReportsASwitchOncePerThreeSeconds) {
  WatchRig rig;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rig.events, 0);  // nothing bound yet

  set_bound_device(*rig.watch, RenderEndpoint{"sink-a", "扬声器 A"});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rig.events, 0);  // still the bound device

  auto before = log_count("默认播放设备已切换：扬声器 A → 耳机 B，重拉音频采集绑定新设备");
  rig.switch_to({"sink-b", "耳机 B"});
  EXPECT_TRUE(eventually([&] { return rig.events == 1; }, 1000));
  rig.switch_to({"sink-c", "耳机 C"});  // a second switch before the session rebinds
  // Well inside the three seconds after the first event, so the switch to the third device must
  // stay unreported.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(rig.events, 1);
  EXPECT_EQ(log_count("默认播放设备已切换：扬声器 A → 耳机 B，重拉音频采集绑定新设备"), before + 1);

  set_bound_device(*rig.watch, RenderEndpoint{"sink-c", "耳机 C"});  // the session rebound
  // Together with the 1.5 s above, this passes the three-second limit. The silence now comes from
  // the bound device matching the current one again.
  std::this_thread::sleep_for(2000ms);
  EXPECT_EQ(rig.events, 1);
}

// The real query against a private sound server with a null sink as its default.
TEST(DefaultDevice, QueriesTheSoundServer) {
  auto pulse = process::find_in_path("pulseaudio");
  if (!pulse) GTEST_SKIP() << "pulseaudio is not installed";
  TempDir dir;
  fs::create_directories(dir / "runtime");
  // The XDG base directory specification wants a runtime folder that only its owner can enter.
  fs::permissions(dir / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  ScopedEnv runtime_dir("XDG_RUNTIME_DIR", (dir / "runtime").string());
  // Unset, so that a server named in the caller's environment is not asked in place of the private
  // one.
  ScopedEnv server("PULSE_SERVER", std::nullopt);
  process::Spec spec;
  spec.program = *pulse;
  // "-n" skips the default startup script, which leaves the null sink loaded here as the only one,
  // and an idle time of -1 keeps the daemon from quitting before the queries.
  spec.args = {"--daemonize=no",
               "--exit-idle-time=-1",
               "-n",
               "--disable-shm=yes",
               "--load=module-native-protocol-unix",
               "--load=module-null-sink sink_name=game sink_properties=device.description=GameSink"};
  spec.env_set = {{"HOME", dir.path.string()}};
  spec.pipe_stdin = spec.pipe_stdout = spec.pipe_stderr = false;
  auto daemon = process::spawn(spec);
  ASSERT_TRUE(daemon) << daemon.error();
  Result<RenderEndpoint> r = fail("not run");
  // The daemon needs a moment to open its socket, so the query is tried up to 100 times with 50 ms
  // between tries, about five seconds.
  for (int i = 0; i < 100; ++i) {
    r = query_render_endpoint();
    if (r) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->id, "game");
  EXPECT_EQ(r->name, "GameSink");
  auto timed = query_default_render_device();
  ASSERT_TRUE(timed) << timed.error();
  EXPECT_EQ(*timed, *r);
  daemon->kill();

  auto gone = query_render_endpoint();
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().starts_with("创建设备枚举器失败：")) << gone.error();
}

}  // namespace
}  // namespace varo::media::capture
