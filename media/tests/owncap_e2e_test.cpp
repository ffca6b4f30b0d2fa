// Own capture end to end under a private Xvfb with a window manager and a moving test window:
// capture into an H.264 file, the pointer in the frame, a hung encoder at shutdown, a failing
// encoder at run time, key-frame requests and a captured window that closes.
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/process.hpp"
#include "core/testing/temp_dir.hpp"
#include "media/capture/desktop_capture.hpp"
#include "media/capture/self_capture_session.hpp"
#include "media/tests/x_desktop.hpp"
#include "platform/x11/windows.hpp"

using namespace varo;
using namespace varo::media::capture;
using namespace varo::media::encode;
using namespace std::chrono_literals;
using varo::media::e2e::find_window;
using varo::media::e2e::kWindowShows;
using varo::media::e2e::start_test_window;
using varo::media::e2e::wait_until;

namespace {

// One display for the whole binary: Xvfb with a black root, openbox, and a moving test window.
class XvfbEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    auto started = desktop.start();
    ASSERT_TRUE(started) << started.error();
    ::setenv("LOCALAPPDATA", (home.path() / "local").c_str(), 1);
    ::setenv("APPDATA", (home.path() / "roaming").c_str(), 1);
    ::unsetenv("VARO_SHARE_FFMPEG_EXE");
    mover = start_test_window("owncap-source", 0, 0);
    ASSERT_TRUE(wait_until([] { return find_window("owncap-source").has_value(); }, kWindowShows));
  }
  void TearDown() override {
    mover.kill();
    desktop.stop();
  }

  varo::media::e2e::XDesktop desktop;
  varo::testing::TempDir home;
  process::Child mover;
};

[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new XvfbEnv);

std::string log_text() {
  applog::flush_writer(applog::Queue::File, 2000ms);
  // This process logs where its writer settled at the start; a program it runs logs into the app
  // folder set above. Both are read.
  std::string text;
  auto own = applog::writer_logs_dir();
  if (own) text = varo::testing::read_file(*own / applog::kMainFile);
  if (auto child = applog::logs_dir(); child && child != own)
    text += varo::testing::read_file(*child / applog::kMainFile);
  return text;
}

std::string stdout_value(const std::string& out, const std::string& key) {
  std::smatch m;
  if (std::regex_search(out, m, std::regex("(^|\n)" + key + "=([^\n]*)"))) return m[2];
  return {};
}

double load_average() {
  double one = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &one) != 1) one = 0;
    std::fclose(f);
  }
  return one;
}

bool machine_overloaded() { return load_average() > 2.0 * std::thread::hardware_concurrency(); }

class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::pair<std::string, std::string>> vars) {
    for (auto& [k, v] : vars) {
      names_.push_back(k);
      ::setenv(k.c_str(), v.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (auto& k : names_) ::unsetenv(k.c_str());
  }

 private:
  std::vector<std::string> names_;
};

self_capture::OwnCaptureRequest display_request(std::uint32_t w, std::uint32_t h) {
  self_capture::OwnCaptureRequest r;
  r.source.value = self_capture::OwnCaptureSource::Display{0};
  r.width = w;
  r.height = h;
  r.fps = 30;
  r.bitrate = 2'000'000;
  return r;
}

self_capture::OwnCaptureStats stats_of(const self_capture::OwnCaptureHandle& h) { return h.stats->snapshot(); }

}  // namespace

// A new user's run: 5 s of the display at 1280×720, 30 fps, 4 Mbit/s into a file with the tool; the
// encoder choice on this machine (no GPU) ends at the software row without retrying the hardware
// rows whose failures are permanent.
TEST(OwncapE2E, DisplayIntoH264FileWithAgreeingStatistics) {
  varo::testing::TempDir out;
  const auto file = out / "display.h264";
  process::Spec s{.program = OWNCAP_TOOL,
                  .args = {"--display", "0", "--width", "1280", "--height", "720", "--fps", "30", "--bitrate",
                           "4000000", "--seconds", "5", "--output", file.string()}};
  s.pipe_stdin = false;
  auto run = process::run(s, 60s);
  ASSERT_TRUE(run) << run.error();
  ASSERT_EQ(run->exit_code, 0) << run->out << run->err;

  auto probe =
      process::run(process::Spec{.program = "ffprobe",
                                 .args = {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                          "stream=width,height,nb_read_frames", "-of", "default=nw=1", file.string()}},
                   60s);
  ASSERT_TRUE(probe) << probe.error();
  EXPECT_EQ(stdout_value(probe->out, "width"), "1280");
  EXPECT_EQ(stdout_value(probe->out, "height"), "720");
  const int frames = std::stoi(stdout_value(probe->out, "nb_read_frames"));
  EXPECT_LE(frames, 155);
  if (machine_overloaded()) {
    // Other programs hold every core several times over: the schedule may lose ticks that are no
    // fault of the capture path. The count is reported, the other checks still hold.
    if (frames < 145) std::printf("note: %d frames on an overloaded machine (load %.1f)\n", frames, load_average());
  } else {
    EXPECT_GE(frames, 145);
  }
  // The statistics agree with the file: every unit received was written, every unit decodes.
  EXPECT_EQ(std::stoi(stdout_value(run->out, "file_units")), frames);
  EXPECT_EQ(std::stoi(stdout_value(run->out, "packets")), frames);
  EXPECT_EQ(stdout_value(run->out, "packets_dropped"), "0");
  const int written = std::stoi(stdout_value(run->out, "frames_written"));
  EXPECT_EQ(written, frames);  // the pictures the encoder held at the stop are delivered too
  EXPECT_EQ(stdout_value(run->out, "source"), "1280x720");
  EXPECT_EQ(stdout_value(run->out, "encoder"), "软件编码（libx264）");

  const std::string log = log_text();
  auto pos = log.find("共享编码器选型：软件编码（libx264） · 没有可用硬件编码器（NVIDIA NVENC 试编码失败：");
  ASSERT_NE(pos, std::string::npos) << log;
  std::string line = log.substr(pos, log.find('\n', pos) - pos);
  EXPECT_NE(line.find("Intel Quick Sync 试编码失败："), std::string::npos) << line;
  EXPECT_NE(line.find("VAAPI 硬件编码器 试编码失败："), std::string::npos) << line;
  EXPECT_NE(line.find("），改用软件编码"), std::string::npos) << line;
  EXPECT_EQ(line.find("不受码率上限约束"), std::string::npos) << line;  // libx264 keeps to the cap
  EXPECT_EQ(line.find("重试仍失败"), std::string::npos) << line;        // permanent failures are not retried
  EXPECT_NE(line.find(" · 降级链 无"), std::string::npos) << line;
}

TEST(OwncapE2E, PointerIsDrawnIntoTheFrame) {
  auto move = [](const char* x, const char* y) {
    auto r = process::run(process::Spec{.program = "xdotool", .args = {"mousemove", x, y}}, 10s);
    ASSERT_TRUE(r && r->exit_code == 0);
  };
  auto cap = desktop_capture::open(0, 30, 1280, 720);
  ASSERT_TRUE(cap) << cap.error();
  auto max_luma_near_centre = [&] {
    auto step = desktop_capture::next_frame(**cap, true);
    EXPECT_TRUE(step && *step == desktop_capture::FrameStep::NewFrame);
    auto bytes = (*cap)->converter->bytes();
    int best = 0;
    for (int y = 356; y < 396; ++y)
      for (int x = 636; x < 676; ++x) best = std::max<int>(best, bytes[static_cast<std::size_t>(y) * 1280 + x]);
    return best;
  };
  move("1270", "710");
  EXPECT_LE(max_luma_near_centre(), 17);  // black desktop there
  move("640", "360");
  EXPECT_GT(max_luma_near_centre(), 100);
}

TEST(OwncapE2E, RebuildFindsTheMonitorAgainByName) {
  auto outs = desktop_capture::enumerate_outputs();
  ASSERT_TRUE(outs) << outs.error();
  ASSERT_EQ(outs->size(), 1u);
  EXPECT_EQ((*outs)[0].width, 1280);
  EXPECT_TRUE((*outs)[0].primary);
  auto cap = desktop_capture::open(0, 30, 640, 360);
  ASSERT_TRUE(cap) << cap.error();
  ASSERT_TRUE(desktop_capture::rebuild(**cap));
  auto step = desktop_capture::next_frame(**cap, true);
  ASSERT_TRUE(step) << step.error();
  EXPECT_EQ(*step, desktop_capture::FrameStep::NewFrame);
  EXPECT_EQ((*cap)->converter->bytes().size(), 640u * 360 * 3 / 2);
  EXPECT_NE(
      log_text().find(fmt::format("重建现场：桌面 {} 当前 1280×720，失效前复制表面 1280×720", (*outs)[0].device_name)),
      std::string::npos);
}

TEST(OwncapE2E, ShutdownEndsAHungEncoder) {
  ScopedEnv env({{"VARO_SHARE_FFMPEG_EXE", OWNCAP_FAKE_FFMPEG},
                 {"OWNCAP_FAKE_ENCODERS", "libx264"},
                 {"OWNCAP_FAKE_STALL", "libx264"}});
  auto h = self_capture::start(display_request(1280, 720));
  ASSERT_TRUE(h) << h.error();
  const std::uint32_t pid = h->encoder_pid->load();
  ASSERT_NE(pid, 0u);
  // After its first frame the encoder reads nothing more; the next frames (1,382,400 bytes each)
  // fill the pipe and the capture thread is stuck writing.
  std::this_thread::sleep_for(400ms);
  EXPECT_LE(stats_of(*h).frames_written, 2u);
  const auto t0 = std::chrono::steady_clock::now();
  self_capture::shutdown(*h);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 2500ms);  // about 0.6 s grace plus the kill; never the write's own limit
  EXPECT_FALSE(process::alive(static_cast<int>(pid)));
  EXPECT_FALSE(h->capture_thread.has_value());
  EXPECT_NE(log_text().find(fmt::format("采集线程未在宽限期内退出（编码进程可能已挂起），按 PID {} 结束编码进程", pid)),
            std::string::npos);
}

TEST(OwncapE2E, EncoderThatCannotOpenFallsBackAtRunTime) {
  ScopedEnv env({{"VARO_SHARE_FFMPEG_EXE", OWNCAP_FAKE_FFMPEG},
                 {"OWNCAP_FAKE_ENCODERS", "h264_nvenc,libx264"},
                 {"OWNCAP_FAKE_TRIAL_OK", "h264_nvenc"},
                 {"OWNCAP_FAKE_OPEN_FAIL", "h264_nvenc"}});
  auto h = self_capture::start(display_request(640, 360));
  ASSERT_TRUE(h) << h.error();
  EXPECT_TRUE(wait_until([&] { return stats_of(*h).packets >= 5; }, 10s));
  auto s = stats_of(*h);
  auto info = h->encoder_info->snapshot();
  EXPECT_EQ(s.encoder_fallbacks, 1u);
  EXPECT_TRUE(s.last_error.empty()) << s.last_error;
  EXPECT_EQ(info.kind, self_capture::EncoderKind::MfSw);
  EXPECT_TRUE(
      info.note.starts_with("硬件候选已耗尽，降级为软件编码（首选 NVIDIA NVENC 编码进程打不开：写入编码进程失败（"))
      << info.note;
  EXPECT_NE(info.note.find("Error while opening encoder"), std::string::npos) << info.note;
  EXPECT_TRUE(info.note.ends_with("）")) << info.note;  // libx264 keeps to the cap: no bitrate note
  self_capture::shutdown(*h);
  EXPECT_NE(log_text().find("编码器 NVIDIA NVENC 打不开，已降级：硬件候选已耗尽，降级为软件编码"), std::string::npos);
}

// The server reports the moving test window's drawing, and the session grabs its pictures on that
// report rather than on a tick of its own.
TEST(OwncapE2E, PicturesAreGrabbedAsTheScreenIsDrawn) {
  auto cap = desktop_capture::open(0, 30, 320, 240);
  ASSERT_TRUE(cap) << cap.error();
  ASSERT_TRUE(desktop_capture::watches_drawing(**cap));
  EXPECT_TRUE(wait_until([&] { return desktop_capture::drawn_since_last_look(**cap); }, 10s));
  cap->reset();

  ScopedEnv env({{"VARO_SHARE_FFMPEG_EXE", OWNCAP_FAKE_FFMPEG}, {"OWNCAP_FAKE_ENCODERS", "libx264"}});
  auto h = self_capture::start(display_request(320, 240));
  ASSERT_TRUE(h) << h.error();
  ASSERT_TRUE(wait_until([&] { return stats_of(*h).grabs_after_drawing >= 10; }, 30s))
      << "grabs after drawing: " << stats_of(*h).grabs_after_drawing
      << ", pictures captured: " << stats_of(*h).frames_captured;
  self_capture::shutdown(*h);
  const auto s = stats_of(*h);
  EXPECT_LE(s.grabs_after_drawing, s.frames_captured);
  EXPECT_EQ(s.frames_written, s.frames_captured);
}

TEST(OwncapE2E, KeyFrameRequestsWaitOrRestartTheEncoder) {
  // Key frames only at the start: a late request must restart the encoder.
  ScopedEnv env({{"VARO_SHARE_FFMPEG_EXE", OWNCAP_FAKE_FFMPEG},
                 {"OWNCAP_FAKE_ENCODERS", "libx264"},
                 {"OWNCAP_FAKE_LONG_GOP", "1"}});
  auto h = self_capture::start(display_request(320, 240));
  ASSERT_TRUE(h) << h.error();
  ASSERT_TRUE(wait_until([&] { return stats_of(*h).key_packets == 1; }, 5s));
  const std::uint32_t first_pid = h->encoder_pid->load();
  auto request = [&] {
    h->key_frame_request->store(true);
    ASSERT_TRUE(wait_until([&] { return !h->key_frame_request->load(); }, 2s));
  };
  request();  // the key frame of the start is recent: answered by waiting
  EXPECT_EQ(stats_of(*h).natural_key_frame_waits, 1u);
  EXPECT_EQ(stats_of(*h).key_frame_restarts, 0u);

  std::this_thread::sleep_for(1600ms);  // past the 1.4 s lateness limit at 30 fps
  request();
  EXPECT_TRUE(wait_until([&] { return stats_of(*h).key_frame_restarts == 1; }, 2s));
  EXPECT_NE(h->encoder_pid->load(), first_pid);
  request();  // within a second of the restart: no second restart
  EXPECT_EQ(stats_of(*h).key_frame_restarts, 1u);
  EXPECT_EQ(stats_of(*h).natural_key_frame_waits, 2u);
  EXPECT_TRUE(wait_until([&] { return stats_of(*h).key_packets >= 2; }, 5s));  // the new encoder's first picture
  self_capture::shutdown(*h);
  std::smatch m;
  const std::string log = log_text();
  EXPECT_TRUE(std::regex_search(
      log, m, std::regex("按需关键帧：关键帧已迟到 (\\d+) ms，重启编码进程恢复（第 1 次，累计等待自然关键帧 1 次）")))
      << log;
  if (!m.empty()) {
    EXPECT_GE(std::stoi(m[1]), 1400);
  }
}

// A resume after a pause: the encoder the share chose is started as it is, with no listing and no
// trial encode, and an encoder slow to give its first unit is not restarted for a key frame asked
// for meanwhile, since that first unit is one.
TEST(OwncapE2E, ResumeStartsTheChosenEncoderAndAwaitsItsFirstKeyFrame) {
  varo::testing::TempDir dir;
  const auto calls = dir.path() / "calls";
  ScopedEnv env({{"VARO_SHARE_FFMPEG_EXE", OWNCAP_FAKE_FFMPEG},
                 {"OWNCAP_FAKE_ENCODERS", "h264_nvenc,libx264"},
                 {"OWNCAP_FAKE_TRIAL_OK", "h264_nvenc"},
                 {"OWNCAP_FAKE_LONG_GOP", "1"},
                 {"OWNCAP_FAKE_SLOW_START", "2500"},
                 {"OWNCAP_FAKE_CALLS", calls.string()}});
  auto req = display_request(320, 240);
  req.chosen = self_capture::EncoderChoice{self_capture::EncoderKind::MfSw, "没有可用硬件编码器，改用软件编码", {}};
  auto h = self_capture::start(req);
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->encoder_info->snapshot().kind, self_capture::EncoderKind::MfSw);
  std::this_thread::sleep_for(1600ms);  // past the 1.4 s lateness limit at 30 fps, before any unit
  ASSERT_EQ(stats_of(*h).packets, 0u);
  h->key_frame_request->store(true);
  ASSERT_TRUE(wait_until([&] { return !h->key_frame_request->load(); }, 2s));
  EXPECT_TRUE(wait_until([&] { return stats_of(*h).key_packets >= 1; }, 10s));
  const auto s = stats_of(*h);
  EXPECT_EQ(s.key_frame_restarts, 0u);
  EXPECT_EQ(s.natural_key_frame_waits, 1u);
  const auto chosen = self_capture::current_encoder(*h);
  EXPECT_EQ(chosen.kind, self_capture::EncoderKind::MfSw);
  self_capture::shutdown(*h);
  EXPECT_EQ(varo::testing::read_file(calls), "encode libx264\n");
}

TEST(OwncapE2E, WindowThatClosesEndsTheSession) {
  ScopedEnv env({{"VARO_SHARE_FFMPEG_EXE", OWNCAP_FAKE_FFMPEG}, {"OWNCAP_FAKE_ENCODERS", "libx264"}});
  auto win = start_test_window("owncap-closing", 600, 300);
  std::optional<std::uint32_t> id;
  ASSERT_TRUE(wait_until([&] { return (id = find_window("owncap-closing")).has_value(); }, kWindowShows));
  self_capture::OwnCaptureRequest r = display_request(320, 240);
  r.source.value = self_capture::OwnCaptureSource::Window{"owncap-closing", *id};
  auto h = self_capture::start(r);
  ASSERT_TRUE(h) << h.error();
  EXPECT_NE(stats_of(*h).mode_text.find("窗口采集（X11 Composite）· 采集边框："), std::string::npos);
  EXPECT_TRUE(wait_until([&] { return stats_of(*h).packets >= 10; }, 10s));
  win.kill();
  bool disconnected = false;
  EXPECT_TRUE(wait_until(
      [&] {
        while (h->frames->try_pop(&disconnected)) {
        }
        return disconnected;
      },
      5s));
  EXPECT_EQ(stats_of(*h).last_error, "采集失败：窗口已关闭");
  EXPECT_NE(log_text().find("自研采集结束：采集失败：窗口已关闭"), std::string::npos);
}

TEST(OwncapE2E, MissingDisplayAndClosedWindowFailToStart) {
  ScopedEnv env({{"VARO_SHARE_FFMPEG_EXE", OWNCAP_FAKE_FFMPEG}, {"OWNCAP_FAKE_ENCODERS", "libx264"}});
  auto r = display_request(320, 240);
  r.source.value = self_capture::OwnCaptureSource::Display{5};
  auto h = self_capture::start(r);
  ASSERT_FALSE(h);
  EXPECT_EQ(
      h.error(),
      "打开采集失败：找不到第 5 个显示输出（本机共 1 个，拓扑可能已变化）（请求的是 请求的输出，本机共 1 "
      "个显示输出；显卡：The X.Org Foundation）\n（已尝试按 RandR 显示器改采同一块屏兜底，但没能取到第 5 个输出的名称）");
  r.source.value = self_capture::OwnCaptureSource::Window{"已关闭的窗口", 0x7fffff};
  h = self_capture::start(r);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error(), "打开采集失败：窗口采集（已关闭的窗口）打开失败：目标窗口不存在或已关闭");
  r.source.value = self_capture::OwnCaptureSource::Display{0};
  r.width = 48;
  r.height = 480;
  h = self_capture::start(r);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error(), "输出尺寸异常（48×480）：请重新选择一个分辨率档位");
}
