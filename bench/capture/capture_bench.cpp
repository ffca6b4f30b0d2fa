// Runs the helper's encoding path (grab a window of an Xvfb display, convert, encode with
// the adaptive H.264 encoder, write records) and ffmpeg's x11grab + libx264 (ultrafast,
// zerolatency) on the same moving test window, one after the other in the same run, and
// prints their figures side by side.
//
// capture_bench [width height fps bitrate seconds]   (default 1920 1080 60 8000000 8)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture_helper/encode/output_worker.hpp"

using namespace lumo::capture;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

struct Column {
  double dispatched_fps = 0, encoded_fps = 0, p50_ms = -1, p95_ms = -1, bitrate_accuracy = 0, cpu_percent = 0;
  long rss_kb = 0;
};

pid_t Spawn(const std::vector<std::string>& argv, const char* out_file = nullptr) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_file ? out_file : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

long PeakRssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * (v.size() - 1))];
}

// Records are counted, not written: the bench measures the way to the record.
class CountingWriter final : public RecordWriter {
 public:
  HRESULT WriteRecord(std::uint8_t kind, std::uint8_t, std::uint64_t timestamp, std::uint64_t, const void*,
                      std::size_t length, std::uint8_t, std::uint16_t, std::uint16_t) override {
    if (kind != kRecordH264 && kind != kRecordVp8) return 0;
    std::lock_guard lock(mutex);
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
    latencies_ms.push_back((now - static_cast<double>(timestamp) * 100) / 1e6);
    bytes += length;
    ++units;
    return 0;
  }
  HRESULT WriteErrorRecord(std::uint8_t, std::string_view text) override {
    std::fprintf(stderr, "output error: %.*s\n", static_cast<int>(text.size()), text.data());
    return 0;
  }
  std::mutex mutex;
  std::vector<double> latencies_ms;
  std::size_t bytes = 0;
  int units = 0;
};

Column RunHelperPath(const std::string& display, VideoProfile p, int seconds) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c)) {
    std::fprintf(stderr, "cannot reach %s\n", display.c_str());
    std::exit(1);
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const std::size_t frame_bytes = static_cast<std::size_t>(p.width) * p.height * 4;
  const int shmid = shmget(IPC_PRIVATE, frame_bytes, IPC_CREAT | 0600);
  auto* shm = static_cast<std::uint8_t*>(shmat(shmid, nullptr, 0));
  shmctl(shmid, IPC_RMID, nullptr);
  const xcb_shm_seg_t seg = xcb_generate_id(c);
  xcb_shm_attach(c, seg, static_cast<std::uint32_t>(shmid), 0);

  std::vector<Adapter> adapters = EnumerateAdapters();
  DeviceContext context;
  EncoderRequest request{"h264", 0, 0, p};
  auto selection = SelectVideoEncoder(request, adapters, context);
  CountingWriter writer;
  OutputWorkersSetup s;
  s.outputs = {p};
  s.adapter = &adapters.front();
  s.context = &context;
  s.writer = &writer;
  s.selection = &selection;
  auto workers = CreateOutputWorkers(std::move(s));

  const double cpu0 = CpuSeconds(RUSAGE_SELF);
  const auto start = Clock::now();
  const auto interval = std::chrono::nanoseconds(1'000'000'000 / p.fps);
  int dispatched = 0;
  for (auto due = start; due < start + std::chrono::seconds(seconds); due += interval) {
    std::this_thread::sleep_until(due);
    auto reply = xcb_shm_get_image_reply(
        c,
        xcb_shm_get_image(c, screen->root, 0, 0, static_cast<std::uint16_t>(p.width), static_cast<std::uint16_t>(p.height),
                          ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0),
        nullptr);
    if (reply == nullptr) continue;
    free(reply);
    const auto grabbed = Clock::now();
    auto pixels = std::make_shared<std::vector<std::uint8_t>>(shm, shm + frame_bytes);
    auto picture = std::make_shared<SourcePicture>();
    picture->owner = pixels;
    picture->view = ImageView{TextureFormat::Bgra8, static_cast<std::uint32_t>(p.width),
                              static_cast<std::uint32_t>(p.height), static_cast<std::uint32_t>(p.width) * 4,
                              pixels->data(), nullptr};
    picture->width = picture->presentation_width = static_cast<std::uint32_t>(p.width);
    picture->height = picture->presentation_height = static_cast<std::uint32_t>(p.height);
    picture->timestamp = std::chrono::duration_cast<std::chrono::nanoseconds>(grabbed.time_since_epoch()).count() / 100;
    for (auto& w : workers) w->Offer(picture);
    ++dispatched;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& w : workers) w->RequestStop();
  for (auto& w : workers) w->Join();
  const double cpu = CpuSeconds(RUSAGE_SELF) - cpu0;
  xcb_shm_detach(c, seg);
  shmdt(shm);
  xcb_disconnect(c);

  Column col;
  col.dispatched_fps = dispatched / static_cast<double>(seconds);
  col.encoded_fps = writer.units / static_cast<double>(seconds);
  col.p50_ms = Percentile(writer.latencies_ms, 0.5);
  col.p95_ms = Percentile(writer.latencies_ms, 0.95);
  col.bitrate_accuracy = static_cast<double>(writer.bytes) * 8 / seconds / p.bitrate;
  col.cpu_percent = cpu / wall * 100;
  col.rss_kb = PeakRssKb();
  return col;
}

Column RunFfmpeg(const std::string& display, VideoProfile p, int seconds) {
  const std::string out = "/tmp/capture_bench_ffmpeg.h264";
  const std::string progress = "/tmp/capture_bench_ffmpeg.progress";
  const double cpu0 = CpuSeconds(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  const pid_t pid = Spawn({"ffmpeg", "-hide_banner", "-nostdin", "-y", "-f", "x11grab", "-framerate",
                           std::to_string(p.fps), "-video_size", std::to_string(p.width) + "x" + std::to_string(p.height),
                           "-i", display, "-t", std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast",
                           "-tune", "zerolatency", "-b:v", std::to_string(p.bitrate), "-maxrate",
                           std::to_string(p.bitrate), "-bufsize", std::to_string(p.bitrate / p.fps * 2), "-g",
                           std::to_string(2 * p.fps), "-progress", progress, "-f", "h264", out});
  int status = 0;
  waitpid(pid, &status, 0);
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  Column col;
  std::ifstream prog(progress);
  std::string line;
  long frames = 0;
  while (std::getline(prog, line))
    if (line.rfind("frame=", 0) == 0) frames = std::atol(line.c_str() + 6);
  col.dispatched_fps = col.encoded_fps = frames / static_cast<double>(seconds);
  std::ifstream f(out, std::ios::binary | std::ios::ate);
  col.bitrate_accuracy = static_cast<double>(f.tellg()) * 8 / seconds / p.bitrate;
  col.cpu_percent = (CpuSeconds(RUSAGE_CHILDREN) - cpu0) / wall * 100;
  col.rss_kb = u.ru_maxrss;
  std::remove(out.c_str());
  std::remove(progress.c_str());
  return col;
}

}  // namespace

int main(int argc, char** argv) {
  VideoProfile p{1920, 1080, 60, 8'000'000, 1};
  int seconds = 8;
  if (argc >= 6) {
    p.width = std::atoi(argv[1]);
    p.height = std::atoi(argv[2]);
    p.fps = std::atoi(argv[3]);
    p.bitrate = static_cast<std::uint32_t>(std::atol(argv[4]));
    seconds = std::atoi(argv[5]);
  }
  const std::string display = ":" + std::to_string(90 + getpid() % 9);
  const std::string size = std::to_string(p.width) + "x" + std::to_string(p.height);
  const pid_t xvfb = Spawn({"Xvfb", display, "-screen", "0", size + "x24", "-nolisten", "tcp"});
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  setenv("DISPLAY", display.c_str(), 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  const pid_t window = Spawn({"ffplay", "-loglevel", "quiet", "-an", "-noborder", "-left", "0", "-top", "0",
                              "-window_title", "LumoBench", "-f", "lavfi", "-i",
                              "testsrc2=size=" + size + ":rate=" + std::to_string(p.fps)});
  std::this_thread::sleep_for(std::chrono::seconds(2));

  const Column helper = RunHelperPath(display, p, seconds);
  const Column ffmpeg = RunFfmpeg(display, p, seconds);

  kill(window, SIGTERM);
  waitpid(window, nullptr, 0);
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);

  std::printf("capture -> H.264 -> records, %s at %d fps, %u bit/s, %d s\n", size.c_str(), p.fps, p.bitrate, seconds);
  std::printf("%-28s %14s %14s\n", "", "lumo encode", "ffmpeg x264");
  auto row = [](const char* name, double a, double b, const char* fmt) {
    char x[32], y[32];
    std::snprintf(x, sizeof x, fmt, a);
    if (b < 0) std::snprintf(y, sizeof y, "n/a");
    else std::snprintf(y, sizeof y, fmt, b);
    std::printf("%-28s %14s %14s\n", name, x, y);
  };
  row("dispatched fps (layer 0)", helper.dispatched_fps, ffmpeg.dispatched_fps, "%.1f");
  row("encoded fps (layer 0)", helper.encoded_fps, ffmpeg.encoded_fps, "%.1f");
  row("capture-to-record p50 ms", helper.p50_ms, -1, "%.1f");
  row("capture-to-record p95 ms", helper.p95_ms, -1, "%.1f");
  row("bitrate / target", helper.bitrate_accuracy, ffmpeg.bitrate_accuracy, "%.2f");
  row("CPU % (of one core)", helper.cpu_percent, ffmpeg.cpu_percent, "%.0f");
  row("peak RSS MiB", helper.rss_kb / 1024.0, ffmpeg.rss_kb / 1024.0, "%.0f");
  return 0;
}
