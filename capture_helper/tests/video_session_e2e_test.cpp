// "--capture-video" end to end on a private Xvfb display with a moving test window.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "capture_helper/encode/tests/mode_harness.hpp"
#include "capture_helper/encode/tests/test_support.hpp"
#include "capture_helper/frame.hpp"
#include "capture_helper/process_identity.hpp"
#include "capture_helper/tests/xvfb_display.hpp"
#include "capture_helper/video_session.hpp"
#include "core/testing/openbox.hpp"
#include "platform/x11/grab.hpp"
#include "platform/x11/monitors.hpp"
#include "platform/x11/windows.hpp"

extern char** environ;

namespace lumo::capture {
namespace {

namespace x11 = varo::platform::x11;

using namespace std::chrono_literals;

pid_t Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// SIGTERM, then SIGKILL after a bounded wait: ffplay calls exit() from its signal handler and can
// deadlock there on its GL driver's lock, so a polite stop alone may never end.
void Stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

class CaptureOnDisplay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    xvfb_ = Spawn(
        {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x720x24", "-nolisten", "tcp", "-noreset"});
    ::close(fds[1]);
    const std::string number = testing::ReadXvfbDisplayNumber(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    display_ = ":" + number;
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::setenv("SDL_AUDIODRIVER", "dummy", 1);
    // No session bus for the test window: SDL would otherwise autolaunch one on this display
    // that outlives the test.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/dev/null/no-session-bus", 1);
    const auto wm = varo::testing::start_openbox(wm_);
    ASSERT_TRUE(wm) << wm.error();
  }
  static void TearDownTestSuite() {
    wm_.kill();
    Stop(xvfb_);
  }
  void SetUp() override {
    window_pid_ = Spawn({"ffplay", "-loglevel", "quiet", "-an", "-noborder", "-window_title", "LumoSession", "-x",
                         "640", "-y", "360", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30"});
    auto x = x11::Connection::open();
    ASSERT_TRUE(x);
    // ffplay's window can take many seconds to map on a busy machine; the bound is for one that
    // never comes, and a player that died is not waited for.
    for (int i = 0; i < 1200 && window_ == 0; ++i) {
      if (::waitpid(window_pid_, nullptr, WNOHANG) == window_pid_) {
        window_pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(50ms);
      for (auto w : x11::client_windows_top_first(**x).value_or(std::vector<std::uint32_t>{}))
        if (x11::window_title(**x, w) == "LumoSession" &&
            x11::window_owner_pid(**x, w) == static_cast<std::uint32_t>(window_pid_))
          window_ = w;
    }
    ASSERT_NE(window_, 0u);
    std::this_thread::sleep_for(300ms);
  }
  void TearDown() override {
    Stop(window_pid_);
    SetEncoderCatalogForTesting({});
  }
  ProductArguments Args(const std::string& codec, std::vector<std::string> outputs) {
    std::vector<std::string> argv = {
        "lumo-capture",
        "--capture-video",
        "window",
        std::to_string(window_),
        std::to_string(window_pid_),
        std::to_string(ReadProcessCreationTime(static_cast<std::uint64_t>(window_pid_)).value),
        "--adapter-index",
        "0",
        "--mft-index",
        "0",
        "--width",
        "640",
        "--height",
        "360",
        "--fps",
        "30",
        "--bitrate",
        "1500000",
        "--preference",
        "balanced",
        "--codec",
        codec,
        "--protocol-v7"};
    for (const auto& o : outputs) {
      argv.push_back("--output");
      for (std::size_t pos = 0, next; pos != std::string::npos; pos = next == std::string::npos ? next : next + 1) {
        next = o.find(' ', pos);
        argv.push_back(o.substr(pos, next - pos));
      }
    }
    return VARO_MUST(ParseProductArguments(argv));
  }
  // A script step: once what the session wrote satisfies `until` (none: at once), and `pause`
  // after that, `command` is sent. Steps follow the frames written, not the clock, so a busy
  // machine only makes the run longer.
  using Until = std::function<bool(const std::vector<testing::Record>&)>;
  struct Step {
    Until until;
    std::string command;
    std::chrono::milliseconds pause{0};
  };
  static Until UnitsOf(std::uint8_t kind, int layer, std::size_t count) {
    return [=](const std::vector<testing::Record>& records) {
      std::size_t n = 0;
      for (const auto& r : records) n += r.kind == kind && r.layer == layer;
      return n >= count;
    };
  }

  void Capture(testing::ModeRun& run, ProductArguments args, const std::vector<Step>& script) {
    std::thread mode([&] { run.Run([&](int i, int o) { return RunVideoCaptureSession(args, i, o); }); });
    for (std::size_t i = 0; i < script.size(); ++i) {
      const auto& step = script[i];
      if (step.until && !run.WaitUntil(step.until))
        ADD_FAILURE() << "the session ended or stalled before step " << i << " (" << step.command << ")";
      std::this_thread::sleep_for(step.pause);
      if (step.command == "close") Stop(window_pid_);
      else if (step.command == "pointer") MovePointer();
      else run.Send(testing::ModeRun::Control(step.command));
    }
    mode.join();
  }

  // Moves the pointer and nothing else on the screen.
  void MovePointer() {
    auto x = x11::Connection::open();
    ASSERT_TRUE(x);
    pointer_moved_at_ = MonotonicNow100ns();
    xcb_warp_pointer((*x)->raw(), XCB_NONE, (*x)->root(), 0, 0, 0, 0, 900, 500);
    // A round trip: the warp has been done when the reply comes.
    std::free(xcb_get_input_focus_reply((*x)->raw(), xcb_get_input_focus((*x)->raw()), nullptr));
  }

  std::uint64_t pointer_moved_at_ = 0;
  static inline std::string display_;
  static inline pid_t xvfb_ = -1;
  static inline varo::process::Child wm_;
  pid_t window_pid_ = -1;
  std::uint32_t window_ = 0;
};

TEST_F(CaptureOnDisplay, H264OfAMovingWindowDecodesWithItsProfile) {
  testing::ModeRun run;
  Capture(run, Args("h264", {"640 360 30 1500000"}), {{UnitsOf(kH264, 0, 25), "Q"}});
  EXPECT_EQ(run.failure, "none");
  const auto statuses = run.Statuses();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_NE(statuses[0].find(R"("hardwareOnly":true,"codec":"h264")"), std::string::npos);
  EXPECT_NE(statuses[1].find(R"("profileLevelId":"42c01e")"), std::string::npos) << statuses[1];
  const auto units = run.Units(kH264, 0);
  ASSERT_GE(units.size(), 20u);
  const auto decoded = testing::DecodeH264(units);
  EXPECT_EQ(decoded.frames, static_cast<int>(units.size()));
  EXPECT_EQ(decoded.width, 640);
  EXPECT_EQ(decoded.height, 360);
  EXPECT_TRUE(decoded.first_is_key);
}

TEST_F(CaptureOnDisplay, Vp8TwoLayersFollowTheirSwitchesAndRefuseOutOfRangeCommands) {
  testing::ModeRun run;
  ::testing::internal::CaptureStderr();
  // Layer 0 is off while layer 1 writes about a second of frames, then on again for ten more.
  Capture(run, Args("vp8", {"320 180 30 500000", "640 360 30 1500000"}),
          {{UnitsOf(kVp8, 0, 12), "A 0 0"},
           {UnitsOf(kVp8, 1, 45), "A 0 1"},
           {{}, "K 5"},
           {{}, "B 1 1500001"},
           {UnitsOf(kVp8, 0, 26), "Q"}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(run.failure, "none");
  EXPECT_NE(err.find("result=control-command-refused command=K layer=5"), std::string::npos) << err;
  EXPECT_NE(err.find("result=control-command-refused command=B layer=1"), std::string::npos) << err;
  std::vector<testing::Record> layer0;
  for (const auto& r : run.Records())
    if (r.kind == kVp8 && r.layer == 0) layer0.push_back(r);
  ASSERT_GE(layer0.size(), 10u);
  EXPECT_EQ(layer0.front().flag, 1);
  // One gap of about a second in layer 0, after which it restarts with a key frame.
  std::size_t resumed = 0;
  for (std::size_t i = 1; i < layer0.size(); ++i)
    if (layer0[i].timestamp - layer0[i - 1].timestamp > 5'000'000) resumed = i;
  ASSERT_NE(resumed, 0u);
  EXPECT_EQ(layer0[resumed].flag, 1);
  EXPECT_GE(run.Units(kVp8, 1).size(), 30u);
}

TEST_F(CaptureOnDisplay, AutoWithAFailingCandidateFallsBackToVp8) {
  SetEncoderCatalogForTesting([](const Adapter&) {
    auto a = X264Activation();
    a.asynchronous = false;
    return std::vector<EncoderActivation>{a};
  });
  testing::ModeRun run;
  ::testing::internal::CaptureStderr();
  Capture(run, Args("auto", {"640 360 30 1500000"}), {{UnitsOf(kVp8, 0, 10), "Q"}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(run.failure, "none");
  std::size_t lines = 0;
  for (std::size_t p = 0; (p = err.find("result=encoder-candidate-rejected", p)) != std::string::npos; ++p) ++lines;
  EXPECT_EQ(lines, 1u) << err;
  ASSERT_FALSE(run.Statuses().empty());
  EXPECT_NE(run.Statuses()[0].find(R"("codec":"vp8")"), std::string::npos);
  EXPECT_FALSE(run.Units(kVp8, 0).empty());
}

// A display's frames follow what is drawn on it, and a pointer that moves over a still
// screen is news as well.
TEST_F(CaptureOnDisplay, DisplayFramesFollowDrawingAndThePointer) {
  auto x = x11::Connection::open();
  ASSERT_TRUE(x);
  const auto monitors = x11::list_monitors(**x);
  ASSERT_TRUE(monitors && !monitors->empty());
  const std::vector<std::string> argv = {"lumo-capture",
                                         "--capture-video",
                                         "display",
                                         std::to_string(monitors->front().id),
                                         "0",
                                         "0",
                                         "--adapter-index",
                                         "0",
                                         "--mft-index",
                                         "0",
                                         "--width",
                                         "640",
                                         "--height",
                                         "360",
                                         "--fps",
                                         "30",
                                         "--bitrate",
                                         "1500000",
                                         "--preference",
                                         "balanced",
                                         "--codec",
                                         "h264",
                                         "--protocol-v7",
                                         "--output",
                                         "640",
                                         "360",
                                         "30",
                                         "1500000"};
  testing::ModeRun run;
  // The pointer moves over a screen left still for a second after the window closed.
  const Until a_frame_after_the_pointer = [this](const std::vector<testing::Record>& records) {
    if (pointer_moved_at_ == 0) return false;
    for (auto r = records.rbegin(); r != records.rend(); ++r)
      if (r->kind == kH264 && r->timestamp > pointer_moved_at_) return true;
    return false;
  };
  Capture(run, VARO_MUST(ParseProductArguments(argv)),
          {{UnitsOf(kH264, 0, 15), "close"}, {{}, "pointer", 1000ms}, {a_frame_after_the_pointer, "Q"}});
  EXPECT_EQ(run.failure, "none");
  std::vector<testing::Record> units;
  for (const auto& r : run.Records())
    if (r.kind == kH264 && r.layer == 0) units.push_back(r);
  ASSERT_GE(units.size(), 15u);
  ASSERT_NE(pointer_moved_at_, 0u);
  EXPECT_GT(units.back().timestamp, pointer_moved_at_) << "no frame after the pointer moved";
  const auto decoded = testing::DecodeH264(run.Units(kH264, 0));
  EXPECT_EQ(decoded.frames, static_cast<int>(units.size()));
}

// A grab keeps its buffer while anyone holds it, even past the display connection, and a
// buffer let go of is the next grab's: frames handed to the outputs are never overwritten
// and a steady capture does not allocate per frame.
TEST_F(CaptureOnDisplay, GrabBuffersAreHeldApartAndReused) {
  auto x = x11::Connection::open();
  ASSERT_TRUE(x);
  const auto monitors = x11::list_monitors(**x);
  ASSERT_TRUE(monitors && !monitors->empty());
  const auto& m = monitors->front();
  const x11::Rect area{m.x, m.y, m.width, m.height};
  auto grabber = std::make_unique<x11::Grabber>(*x);
  std::optional<x11::GrabbedPixels> a = VARO_MUST(grabber->grab_root_area(area));
  std::optional<x11::GrabbedPixels> b = VARO_MUST(grabber->grab_root_area(area));
  EXPECT_EQ(a->width, m.width);
  EXPECT_EQ(a->height, m.height);
  EXPECT_NE(a->data, b->data);
  const std::uint8_t* freed = b->data;
  b.reset();
  const auto c = VARO_MUST(grabber->grab_root_area(area));
  EXPECT_EQ(c.data, freed);

  const FrameImage copy = CopyOpaque(*a);
  ASSERT_EQ(copy.pixels.size(), static_cast<std::size_t>(a->width) * a->height * 4);
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < copy.pixels.size(); i += 4)
    if (copy.pixels[i + 3] != 255 || std::memcmp(&copy.pixels[i], a->data + i, 3) != 0) ++wrong;
  EXPECT_EQ(wrong, 0u);

  // Still readable once the connection is gone.
  const std::vector<std::uint8_t> before(a->data, a->data + copy.pixels.size());
  grabber.reset();
  x->reset();
  EXPECT_EQ(std::memcmp(before.data(), a->data, before.size()), 0);
}

TEST_F(CaptureOnDisplay, ClosingTheWindowEndsTheRunWithItsStage) {
  testing::ModeRun run;
  Capture(run, Args("vp8", {"640 360 30 1500000"}), {{UnitsOf(kVp8, 0, 5), "close"}});
  EXPECT_TRUE(run.failure == "target-exited" || run.failure == "capture-closed") << run.failure;
  EXPECT_FALSE(run.Units(kVp8, 0).empty());
}

}  // namespace
}  // namespace lumo::capture
