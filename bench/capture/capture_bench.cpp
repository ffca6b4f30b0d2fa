// Runs lumo-capture "--capture-video" of an Xvfb display showing a full-screen source that
// draws a new picture every frame (H.264 through the adaptive encoder: one full-size output
// with the "balanced" preference, which may scale down under load, one with
// "maintain-resolution", and two layers, half size and full size) and ffmpeg's x11grab +
// libx264 doing equal work (ultrafast, zerolatency, 4:2:0, no frames added or dropped, the
// helper's encoder thread count) on the same display, taking turns in the same run, and prints
// their figures side by side. Two in-process references price the helper once it is going: the
// x264 floor (the source's pictures handed over already NV12, x264 alone) and the equal-work peer
// (the same pictures in the screen's BGRX, converted by libswscale on the helper's conversion
// threads, then the same x264): the helper must convert what the screen gives it, the floor never
// does.
//
// Every run is checked: each encoded stream is decoded again and the source's frame counter read
// from every picture, so "distinct fps" counts different source frames that reached the file,
// never padded copies; the printed size is what the stream really holds; ffmpeg's exit status
// is checked. A column whose runs did not all succeed prints no median. The runs go in rounds
// whose order turns round every round; a ratio is the median of the rounds' own, each against a
// reference run of the same size in the same round, and each round is printed with its load.
// Files go to a private
// temporary folder, so two benches may run at once.
//
// capture_bench [width height fps bitrate seconds [runs]]   (default 1920 1080 60 8000000 8 3)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <x264.h>
extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "bench/bench_process.hpp"
#include "bench/compare.hpp"
#include "capture_helper/encode/live_encoder.hpp"
#include "capture_helper/protocol/protocol.hpp"

using namespace lumo::capture;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

struct Column {
  double dispatched_fps = 0, encoded_fps = 0, distinct_fps = 0, p50_ms = -1, p95_ms = -1, bitrate_accuracy = 0,
         cpu_percent = 0;
  // The CPU and distinct frame rate of the run once it is going: from the first access unit to
  // the stop, with none of the program's start-up (its exec, its libraries, its encoder choice);
  // the x264 floor, which opens its encoder before it measures, is compared on these. -1: none.
  double steady_cpu_percent = -1, steady_distinct_fps = -1;
  long rss_kb = 0;
  int width = 0, height = 0;  // as encoded
  // Access units per picture size, from the record headers: the balanced preference may scale
  // down mid-run, and a column that did says how much of its run was at which size.
  std::map<std::pair<int, int>, int> sizes;
  bool ok = false;
  std::string failure;
};

std::string g_work;  // the run's private temporary folder

// Where the source draws its frame counter: 16 squares of 16 px at (8 + 20 bit, 8), one bit each.
constexpr int kCounterBits = 16;
constexpr int kCounterRight = 8 + 20 * kCounterBits;
constexpr int kCounterBottom = 32;

// The x264 slice threads the helper's encoder uses for this height (one per 16 macroblock rows,
// at most 4): ffmpeg gets the same.
int HelperEncoderThreads(int height) {
  const int mb_rows = (height + 15) / 16;
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return std::clamp((mb_rows + 15) / 16, 1, std::min(4, cores));
}

// A running child's CPU seconds so far, all its threads, with the moment they were read.
std::pair<Clock::time_point, double> CpuNow(pid_t pid) {
  const auto at = Clock::now();
  const auto st = varo::procfs::read_stat(static_cast<std::uint64_t>(pid));
  if (!st) return {at, 0};
  return {at, static_cast<double>(st->utime + st->stime) / static_cast<double>(varo::procfs::ticks_per_second())};
}

// The attributes of every side program this bench starts: no signal blocked (this process blocks
// the ending signals for the thread that waits for them, and a child would inherit that) and a
// process group of its own, which an end by a signal ends whole.
struct ChildAttributes {
  posix_spawnattr_t attr;
  ChildAttributes() {
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  }
  ~ChildAttributes() { posix_spawnattr_destroy(&attr); }
  ChildAttributes(const ChildAttributes&) = delete;
  ChildAttributes& operator=(const ChildAttributes&) = delete;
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
  const ChildAttributes child;
  if (posix_spawnp(&pid, args[0], &actions, &child.attr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

double CpuSeconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * (v.size() - 1))];
}

// Standard output of a short run; `status` gets its exit status when given.
std::string Slurp(const std::vector<std::string>& argv, int* status = nullptr) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = -1;
  const ChildAttributes child;
  posix_spawnp(&pid, args[0], &actions, &child.attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  std::optional<varo::bench::PeakProcessRss> rss;
  if (pid > 0) rss.emplace(pid);
  ::close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int st = 0;
  if (pid < 0 || waitpid(pid, &st, 0) < 0) st = -1;
  if (status) *status = st;
  return text;
}

// What an encoded stream really holds: its picture size, its pictures, and how many different
// source frames they show (the counter read from each decoded picture).
struct StreamCheck {
  int width = 0, height = 0, pictures = 0, distinct = 0;
  std::string failure;
};

StreamCheck CheckStream(const std::string& file, int source_width, int source_height) {
  StreamCheck c;
  int status = 0;
  const std::string dims = Slurp({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                  "stream=width,height", "-of", "csv=p=0", file},
                                 &status);
  if (status != 0 || std::sscanf(dims.c_str(), "%d,%d", &c.width, &c.height) != 2 || c.width <= 0 || c.height <= 0) {
    c.failure = "the stream cannot be read back";
    return c;
  }
  const double sx = static_cast<double>(c.width) / source_width, sy = static_cast<double>(c.height) / source_height;
  const int cw = std::min(c.width, (static_cast<int>(std::ceil(kCounterRight * sx)) + 1) & ~1);
  const int ch = std::min(c.height, (static_cast<int>(std::ceil(kCounterBottom * sy)) + 1) & ~1);
  const std::string pixels = Slurp({"ffmpeg", "-v", "error", "-nostdin", "-i", file, "-vf",
                                    "crop=" + std::to_string(cw) + ":" + std::to_string(ch) + ":0:0", "-fps_mode",
                                    "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", "-"},
                                   &status);
  const std::size_t picture = static_cast<std::size_t>(cw) * ch;
  if (status != 0 || pixels.empty() || pixels.size() % picture != 0) {
    c.failure = "the stream does not decode";
    return c;
  }
  std::set<unsigned> seen;
  for (std::size_t at = 0; at < pixels.size(); at += picture) {
    unsigned value = 0;
    for (int bit = 0; bit < kCounterBits; ++bit) {
      const int x = std::min(cw - 1, static_cast<int>((16 + 20 * bit) * sx));
      const int y = std::min(ch - 1, static_cast<int>(16 * sy));
      if (static_cast<unsigned char>(pixels[at + static_cast<std::size_t>(y) * cw + x]) >= 128) value |= 1u << bit;
    }
    seen.insert(value);
    ++c.pictures;
  }
  c.distinct = static_cast<int>(seen.size());
  return c;
}

// A run's stream checked: its real size and distinct frames go into the column, and the run counts
// only when the program ended well and its stream shows a moving picture.
void Judge(Column& col, const std::string& file, const VideoProfile& p, int seconds, bool exited_ok,
           const char* program) {
  const StreamCheck check = CheckStream(file, p.width, p.height);
  col.width = check.width;
  col.height = check.height;
  col.distinct_fps = check.distinct / static_cast<double>(seconds);
  if (!exited_ok) col.failure = std::string(program) + " failed";
  else if (!check.failure.empty()) col.failure = check.failure;
  else if (check.distinct < 2) col.failure = "no moving picture in the stream";
  col.ok = col.failure.empty();
}

std::string SizeText(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

// Frames per second between the first and the last of a run's records: what the run
// sustains once it is going, without its start-up in the figure.
double SustainedFps(int count, std::uint64_t first, std::uint64_t last) {
  if (count < 2 || last <= first) return 0;
  return (count - 1) / (static_cast<double>(last - first) / 10'000'000);
}

// One column per output layer.
std::vector<Column> RunHelper(VideoProfile p, const std::vector<VideoProfile>& layers, int seconds,
                              const std::string& preference, const std::string& tag) {
  // Displays come first in the listing.
  const std::string list = Slurp({LUMO_CAPTURE_EXE, "--list"});
  const auto at = list.find("\"sourceId\":");
  if (at == std::string::npos) {
    std::vector<Column> failed(layers.size());
    for (auto& c : failed) c.failure = "no display listed";
    return failed;
  }
  const std::string source = std::to_string(std::strtoull(list.c_str() + at + 12, nullptr, 10));  // after the quote
  std::vector<std::string> argv = {LUMO_CAPTURE_EXE,
                                   "--capture-video",
                                   "display",
                                   source,
                                   "0",
                                   "0",
                                   "--adapter-index",
                                   "0",
                                   "--mft-index",
                                   "0",
                                   "--width",
                                   std::to_string(p.width),
                                   "--height",
                                   std::to_string(p.height),
                                   "--fps",
                                   std::to_string(p.fps),
                                   "--bitrate",
                                   std::to_string(p.bitrate),
                                   "--preference",
                                   preference,
                                   "--codec",
                                   "h264",
                                   "--protocol-v7"};
  for (const auto& l : layers)
    for (const auto& v : {std::string("--output"), std::to_string(l.width), std::to_string(l.height),
                          std::to_string(l.fps), std::to_string(l.bitrate)})
      argv.push_back(v);

  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) std::exit(1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = -1;
  const ChildAttributes child;
  posix_spawnp(&pid, args[0], &actions, &child.attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  std::optional<varo::bench::PeakProcessRss> rss;
  if (pid > 0) rss.emplace(pid);
  ::close(in[0]);
  ::close(out[1]);

  struct Layer {
    int units = 0;
    std::size_t bytes = 0;
    std::uint64_t first = 0, last = 0;
    std::vector<double> latency_ms;
    std::map<std::pair<int, int>, int> sizes;
    std::FILE* file = nullptr;
  };
  auto layer_file = [&](std::size_t i) { return g_work + "/" + tag + "-layer" + std::to_string(i) + ".h264"; };
  std::map<int, Layer> seen;
  Layer frame_begins;
  std::optional<std::pair<Clock::time_point, double>> steady_from;
  // Record timestamps are the helper's monotonic clock, the same clock as steady_clock here.
  std::thread reader([&] {
    std::vector<std::uint8_t> buf;
    std::uint8_t chunk[65536];
    ssize_t n;
    while ((n = ::read(out[0], chunk, sizeof chunk)) > 0) {
      const double now_100ns =
          std::chrono::duration<double, std::ratio<1, 10'000'000>>(Clock::now().time_since_epoch()).count();
      buf.insert(buf.end(), chunk, chunk + n);
      std::size_t pos = 0;
      while (buf.size() - pos >= kHeaderSize) {
        const auto h = DecodeHeader(buf.data() + pos);
        if (buf.size() - pos < kHeaderSize + h.length) break;
        if (h.kind == kFrameBegin) {
          if (frame_begins.units++ == 0) frame_begins.first = static_cast<std::uint64_t>(h.timestamp);
          frame_begins.last = static_cast<std::uint64_t>(h.timestamp);
        }
        if (h.kind == kH264 && !steady_from) steady_from = CpuNow(pid);
        if (h.kind == kH264) {
          auto& l = seen[h.layer];
          if (l.units++ == 0) l.first = static_cast<std::uint64_t>(h.timestamp);
          l.last = static_cast<std::uint64_t>(h.timestamp);
          l.bytes += h.length;
          ++l.sizes[{h.width, h.height}];
          if (!l.file) l.file = std::fopen(layer_file(static_cast<std::size_t>(h.layer)).c_str(), "wb");
          if (l.file) std::fwrite(buf.data() + pos + kHeaderSize, 1, h.length, l.file);
          l.latency_ms.push_back((now_100ns - static_cast<double>(h.timestamp)) / 10'000);
        }
        pos += kHeaderSize + h.length;
      }
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(pos));
    }
  });
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto steady_to = CpuNow(pid);
  RecordHeader q;
  q.kind = kControl;
  q.length = 1;
  const auto stop = EncodeRecord(q, "Q");
  [[maybe_unused]] auto written = ::write(in[1], stop.data(), stop.size());
  ::close(in[1]);
  // This child's own figures: the children's totals would mix in every earlier run.
  rusage usage{};
  int status = 0;
  if (pid < 0 || wait4(pid, &status, 0, &usage) < 0) status = -1;
  const long rss_kb = rss ? rss->stop() : 0;
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  reader.join();
  ::close(out[0]);
  for (auto& [index, l] : seen)
    if (l.file) std::fclose(l.file);

  std::vector<Column> columns;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const auto& l = seen[static_cast<int>(i)];
    Column col;
    col.dispatched_fps = SustainedFps(frame_begins.units, frame_begins.first, frame_begins.last);
    col.encoded_fps = SustainedFps(l.units, l.first, l.last);
    col.p50_ms = Percentile(l.latency_ms, 0.5);
    col.p95_ms = Percentile(l.latency_ms, 0.95);
    col.bitrate_accuracy = static_cast<double>(l.bytes) * 8 / wall / layers[i].bitrate;
    col.cpu_percent = CpuSeconds(usage) / wall * 100;
    col.rss_kb = rss_kb;
    col.sizes = l.sizes;
    Judge(col, layer_file(i), p, seconds, pid >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0, "lumo-capture");
    // The stream runs from its first access unit to its last, a frame interval each.
    const double span = static_cast<double>(l.last - l.first) / 10'000'000 + 1.0 / p.fps;
    if (steady_from && steady_to.first > steady_from->first && l.units > 1) {
      col.steady_cpu_percent = (steady_to.second - steady_from->second) /
                               std::chrono::duration<double>(steady_to.first - steady_from->first).count() * 100;
      col.steady_distinct_fps = col.distinct_fps * seconds / span;
    }
    // A column stands for the size it was asked: a run whose encoder scaled pictures down is
    // refused rather than priced against full-size ffmpeg.
    if (col.ok)
      if (auto scaled = varo::bench::scaled_down(l.sizes, layers[i].width, layers[i].height)) {
        col.ok = false;
        col.failure = *scaled;
      }
    std::remove(layer_file(i).c_str());
    columns.push_back(col);
  }
  return columns;
}

Column RunFfmpeg(const std::string& display, VideoProfile p, int seconds, const std::string& tag) {
  const std::string out = g_work + "/" + tag + "-ffmpeg.h264";
  const std::string progress = g_work + "/" + tag + "-ffmpeg.progress";
  const auto start = Clock::now();
  // Equal work: 4:2:0 like the helper's NV12 (x264 would otherwise pick 4:4:4 from x11grab's
  // BGR0, twice the work), every grabbed picture encoded once (no copies added to hold the
  // rate), and the helper's slice thread count.
  const pid_t pid = Spawn({"ffmpeg",
                           "-hide_banner",
                           "-nostdin",
                           "-y",
                           "-f",
                           "x11grab",
                           "-framerate",
                           std::to_string(p.fps),
                           "-video_size",
                           SizeText(p.width, p.height),
                           "-i",
                           display,
                           "-t",
                           std::to_string(seconds),
                           "-fps_mode",
                           "passthrough",
                           "-pix_fmt",
                           "yuv420p",
                           "-c:v",
                           "libx264",
                           "-preset",
                           "ultrafast",
                           "-tune",
                           "zerolatency",
                           "-threads",
                           std::to_string(HelperEncoderThreads(p.height)),
                           "-b:v",
                           std::to_string(p.bitrate),
                           "-maxrate",
                           std::to_string(p.bitrate),
                           "-bufsize",
                           std::to_string(p.bitrate / p.fps * 2),
                           "-g",
                           std::to_string(2 * p.fps),
                           "-progress",
                           progress,
                           "-f",
                           "h264",
                           out});
  std::optional<varo::bench::PeakProcessRss> rss;
  if (pid > 0) rss.emplace(pid);
  rusage u{};
  int status = 0;
  if (pid < 0 || wait4(pid, &status, 0, &u) < 0) status = -1;
  const long rss_kb = rss ? rss->stop() : 0;
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  Column col;
  std::ifstream prog(progress);
  std::string line;
  long frames = 0;
  while (std::getline(prog, line))
    if (line.rfind("frame=", 0) == 0) frames = std::atol(line.c_str() + 6);
  col.dispatched_fps = col.encoded_fps = frames / static_cast<double>(seconds);
  {
    std::ifstream f(out, std::ios::binary | std::ios::ate);
    col.bitrate_accuracy = f ? static_cast<double>(f.tellg()) * 8 / seconds / p.bitrate : 0;
  }
  col.cpu_percent = CpuSeconds(u) / wall * 100;
  col.rss_kb = rss_kb;
  Judge(col, out, p, seconds, pid >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0, "ffmpeg");
  std::remove(out.c_str());
  std::remove(progress.c_str());
  return col;
}

// The source's own pictures, grabbed once with ffmpeg before the runs in the screen's own format
// (BGRX, what the helper reads), and each converted once to NV12 by libswscale for the floor. Only
// distinct ones are kept (a loaded grab repeats some), one second's worth: a 1080p picture takes
// 8 MB as BGRX.
struct SourcePictures {
  std::vector<std::string> bgra, nv12;
};

// libswscale's BGRX -> NV12 (studio range, the helper's BT.601) at the size, with ffmpeg's default
// scaling flags and `threads` slice threads. None when libswscale refuses it.
SwsContext* MakeSws(const VideoProfile& p, int threads) {
  SwsContext* sws = sws_alloc_context();
  if (!sws) return nullptr;
  const bool set =
      av_opt_set_int(sws, "srcw", p.width, 0) >= 0 && av_opt_set_int(sws, "srch", p.height, 0) >= 0 &&
      av_opt_set_int(sws, "src_format", AV_PIX_FMT_BGR0, 0) >= 0 && av_opt_set_int(sws, "dstw", p.width, 0) >= 0 &&
      av_opt_set_int(sws, "dsth", p.height, 0) >= 0 && av_opt_set_int(sws, "dst_format", AV_PIX_FMT_NV12, 0) >= 0 &&
      av_opt_set_int(sws, "sws_flags", SWS_BICUBIC, 0) >= 0 && av_opt_set_int(sws, "threads", threads, 0) >= 0;
  if (!set || sws_init_context(sws, nullptr, nullptr) < 0) {
    sws_freeContext(sws);
    return nullptr;
  }
  return sws;
}

// One picture through an initialised context: BGRX of the profile's size into packed NV12. The
// frames wrap the caller's memory as reference-counted buffers that free nothing: libswscale copies
// a picture it cannot reference, and that copy is no part of the conversion.
bool SwsConvert(SwsContext* sws, const VideoProfile& p, const std::uint8_t* bgra, std::uint8_t* nv12) {
  const auto keep = [](void*, std::uint8_t*) {};
  const std::size_t pixels = static_cast<std::size_t>(p.width) * p.height;
  AVFrame* src = av_frame_alloc();
  AVFrame* dst = av_frame_alloc();
  bool ok = src && dst;
  if (ok) {
    src->buf[0] = av_buffer_create(const_cast<std::uint8_t*>(bgra), pixels * 4, keep, nullptr, AV_BUFFER_FLAG_READONLY);
    dst->buf[0] = av_buffer_create(nv12, pixels * 3 / 2, keep, nullptr, 0);
    ok = src->buf[0] && dst->buf[0];
  }
  if (ok) {
    src->format = AV_PIX_FMT_BGR0;
    src->width = p.width;
    src->height = p.height;
    src->data[0] = const_cast<std::uint8_t*>(bgra);
    src->linesize[0] = p.width * 4;
    dst->format = AV_PIX_FMT_NV12;
    dst->width = p.width;
    dst->height = p.height;
    dst->data[0] = nv12;
    dst->linesize[0] = p.width;
    dst->data[1] = nv12 + pixels;
    dst->linesize[1] = p.width;
    ok = sws_scale_frame(sws, dst, src) >= 0;
  }
  av_frame_free(&src);
  av_frame_free(&dst);
  return ok;
}

SourcePictures GrabPictures(const std::string& display, const VideoProfile& p) {
  const std::string file = g_work + "/floor-pictures.bgr0";
  const pid_t pid = Spawn({"ffmpeg",      "-hide_banner",
                           "-loglevel",   "error",
                           "-nostdin",    "-y",
                           "-f",          "x11grab",
                           "-framerate",  std::to_string(p.fps),
                           "-video_size", SizeText(p.width, p.height),
                           "-i",          display,
                           "-frames:v",   std::to_string(2 * p.fps),
                           "-pix_fmt",    "bgr0",
                           "-f",          "rawvideo",
                           file});
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  std::ifstream in(file, std::ios::binary);
  const std::size_t size = static_cast<std::size_t>(p.width) * p.height * 4;
  SourcePictures pictures;
  std::set<std::size_t> seen;
  for (std::string picture(size, '\0'); pictures.bgra.size() < static_cast<std::size_t>(p.fps) &&
                                        in.read(picture.data(), static_cast<std::streamsize>(size));)
    if (seen.insert(std::hash<std::string>{}(picture)).second) pictures.bgra.push_back(picture);
  in.close();
  std::remove(file.c_str());
  SwsContext* sws = MakeSws(p, 1);
  if (!sws) return {};
  for (const auto& bgra : pictures.bgra) {
    std::string nv12(static_cast<std::size_t>(p.width) * p.height * 3 / 2, '\0');
    if (!SwsConvert(sws, p, reinterpret_cast<const std::uint8_t*>(bgra.data()),
                    reinterpret_cast<std::uint8_t*>(nv12.data())))
      break;
    pictures.nv12.push_back(std::move(nv12));
  }
  sws_freeContext(sws);
  if (pictures.nv12.size() != pictures.bgra.size()) return {};
  return pictures;
}

// The threads the helper converts a picture of this size on: up to 1280x720 its output's own
// thread, above that the band pool's three helpers beside it. The equal-work peer gets the same.
int HelperConvertThreads(const VideoProfile& p) {
  return static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height) > 1280u * 720u ? 4 : 1;
}

// x264 with the helper's own settings and threads in this process, one picture per frame interval;
// `picture(i)` gives the NV12 planes of the i-th (false: the run failed).
Column RunX264Paced(const VideoProfile& p, int seconds, const std::string& out,
                    const std::function<bool(int, std::uint8_t*&)>& picture) {
  Column col;
  x264_param_t param;
  if (!LiveX264Params(p, param)) {
    col.failure = "x264 refused the helper's settings";
    return col;
  }
  x264_t* encoder = x264_encoder_open(&param);
  if (!encoder) {
    col.failure = "x264 did not open";
    return col;
  }
  std::FILE* file = std::fopen(out.c_str(), "wb");
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto start = Clock::now();
  const auto interval = std::chrono::nanoseconds(1'000'000'000 / p.fps);
  auto next = start;
  int frames = 0;
  std::size_t bytes = 0;
  bool failed = !file;
  while (!failed && Clock::now() - start < std::chrono::seconds(seconds)) {
    std::uint8_t* planes = nullptr;
    if (!picture(frames, planes)) {
      failed = true;
      break;
    }
    x264_picture_t in, coded;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    in.img.plane[0] = planes;
    in.img.i_stride[0] = p.width;
    in.img.plane[1] = in.img.plane[0] + static_cast<std::size_t>(p.width) * p.height;
    in.img.i_stride[1] = p.width;
    in.i_pts = static_cast<std::int64_t>(frames) * (10'000'000 / p.fps);
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int size = x264_encoder_encode(encoder, &nals, &count, &in, &coded);
    if (size <= 0) failed = true;
    else bytes += std::fwrite(nals[0].p_payload, 1, static_cast<std::size_t>(size), file);
    ++frames;
    next += interval;
    std::this_thread::sleep_until(next);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  x264_encoder_close(encoder);
  if (file) std::fclose(file);
  col.dispatched_fps = col.encoded_fps = frames / wall;
  col.bitrate_accuracy = static_cast<double>(bytes) * 8 / wall / p.bitrate;
  col.cpu_percent = (CpuSeconds(after) - CpuSeconds(before)) / wall * 100;
  col.rss_kb = 0;  // in this process: no figure of its own
  Judge(col, out, p, seconds, !failed, "x264");
  // Every encoded picture differs from the one before it; the stream shows each grabbed one.
  if (col.ok) col.distinct_fps = col.encoded_fps;
  col.steady_cpu_percent = col.cpu_percent;
  col.steady_distinct_fps = col.distinct_fps;
  std::remove(out.c_str());
  return col;
}

// The encoder floor: the pictures, already NV12 in memory, through x264. What the helper costs
// above this is capture, conversion, hand-offs and its checks of its own output.
Column RunX264Floor(const SourcePictures& pictures, VideoProfile p, int seconds, const std::string& tag) {
  if (pictures.nv12.size() < static_cast<std::size_t>(p.fps) / 2) {
    Column col;
    col.failure = "fewer than half a second of distinct pictures grabbed";
    return col;
  }
  return RunX264Paced(p, seconds, g_work + "/" + tag + "-floor.h264", [&](int i, std::uint8_t*& planes) {
    planes = reinterpret_cast<std::uint8_t*>(
        const_cast<char*>(pictures.nv12[static_cast<std::size_t>(i) % pictures.nv12.size()].data()));
    return true;
  });
}

// The equal-work peer: the same pictures as the screen gives them (BGRX), each converted to NV12
// by libswscale on the helper's conversion thread count, as ffmpeg would, then x264 as the floor.
// Beside the floor it prices the one step the floor is spared.
Column RunSwscalePeer(const SourcePictures& pictures, VideoProfile p, int seconds, const std::string& tag) {
  Column col;
  if (pictures.bgra.size() < static_cast<std::size_t>(p.fps) / 2) {
    col.failure = "fewer than half a second of distinct pictures grabbed";
    return col;
  }
  SwsContext* sws = MakeSws(p, HelperConvertThreads(p));
  if (!sws) {
    col.failure = "libswscale refused the conversion";
    return col;
  }
  // Two pictures in turn, as the helper keeps more than one: x264 may still read the last.
  std::vector<std::uint8_t> nv12[2];
  for (auto& b : nv12) b.assign(static_cast<std::size_t>(p.width) * p.height * 3 / 2, 0);
  col = RunX264Paced(p, seconds, g_work + "/" + tag + "-peer.h264", [&](int i, std::uint8_t*& planes) {
    planes = nv12[i % 2].data();
    const auto& bgra = pictures.bgra[static_cast<std::size_t>(i) % pictures.bgra.size()];
    return SwsConvert(sws, p, reinterpret_cast<const std::uint8_t*>(bgra.data()), planes);
  });
  sws_freeContext(sws);
  return col;
}

// Each figure's median over the runs, taken figure by figure; none when a run failed.
Column Median(const std::vector<Column>& runs) {
  for (const auto& r : runs)
    if (!r.ok) return r;
  auto median = [&](auto field) {
    std::vector<std::remove_cvref_t<decltype(runs[0].*field)>> v;
    for (const auto& r : runs) v.push_back(r.*field);
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  Column c;
  c.dispatched_fps = median(&Column::dispatched_fps);
  c.encoded_fps = median(&Column::encoded_fps);
  c.p50_ms = median(&Column::p50_ms);
  c.p95_ms = median(&Column::p95_ms);
  c.bitrate_accuracy = median(&Column::bitrate_accuracy);
  c.cpu_percent = median(&Column::cpu_percent);
  c.steady_cpu_percent = median(&Column::steady_cpu_percent);
  c.steady_distinct_fps = median(&Column::steady_distinct_fps);
  c.rss_kb = median(&Column::rss_kb);
  c.distinct_fps = median(&Column::distinct_fps);
  c.width = median(&Column::width);
  c.height = median(&Column::height);
  for (const auto& r : runs)
    for (const auto& [size, n] : r.sizes) c.sizes[size] += n;
  c.ok = true;
  return c;
}

// A column's CPU per distinct frame against a reference's from the same round, only when both
// runs counted and encoded the same size.
std::optional<double> SameSizeRatio(const Column& c, const Column& reference) {
  if (!c.ok || !reference.ok || c.width != reference.width || c.height != reference.height) return std::nullopt;
  return varo::bench::per_frame_ratio(c.cpu_percent, c.distinct_fps, reference.cpu_percent, reference.distinct_fps);
}

// The same once each run is going (see Column), for the floor, which measures nothing else.
std::optional<double> SameSizeSteadyRatio(const Column& c, const Column& reference) {
  if (!c.ok || !reference.ok || c.width != reference.width || c.height != reference.height) return std::nullopt;
  if (c.steady_cpu_percent < 0 || reference.steady_cpu_percent < 0) return std::nullopt;
  return varo::bench::per_frame_ratio(c.steady_cpu_percent, c.steady_distinct_fps, reference.steady_cpu_percent,
                                      reference.steady_distinct_fps);
}

// The same for the CPU itself, which also needs equal work.
std::optional<double> SameSizeCpuRatio(const Column& c, const Column& reference) {
  if (!c.ok || !reference.ok || c.width != reference.width || c.height != reference.height) return std::nullopt;
  return varo::bench::cpu_ratio(c.cpu_percent, c.distinct_fps, reference.cpu_percent, reference.distinct_fps);
}

std::string RatioText(const std::optional<double>& r) {
  if (!r) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", *r);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  varo::bench::end_children_on_signal();
  VideoProfile p{1920, 1080, 60, 8'000'000, 1};
  int seconds = 8, runs = 3;
  if (argc >= 6) {
    p.width = std::atoi(argv[1]);
    p.height = std::atoi(argv[2]);
    p.fps = std::atoi(argv[3]);
    p.bitrate = static_cast<std::uint32_t>(std::atol(argv[4]));
    seconds = std::atoi(argv[5]);
  }
  if (argc >= 7) runs = std::max(1, std::atoi(argv[6]));
  if (p.width < 64 || p.height < 64 || p.fps < 1 || seconds < 1) {
    std::fprintf(stderr, "usage: capture_bench [width height fps bitrate seconds [runs]]\n");
    return 2;
  }
  const std::string size = SizeText(p.width, p.height);
  char work_template[] = "/tmp/capture_bench.XXXXXX";
  if (!::mkdtemp(work_template)) {
    std::fprintf(stderr, "no temporary folder\n");
    return 1;
  }
  g_work = work_template;
  varo::bench::remove_on_signal(g_work);
  // Xvfb picks a free display itself and tells its number on a pipe.
  int fds[2];
  if (::pipe(fds) != 0) return 1;
  const pid_t xvfb = Spawn(
      {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", size + "x24", "-nolisten", "tcp", "-noreset"});
  ::close(fds[1]);
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(fds[0]);
  if (number.empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  const std::string display = ":" + number;
  setenv("DISPLAY", display.c_str(), 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  const std::string drawn_file = g_work + "/source-fps";
  const pid_t window = Spawn(
      {BENCH_SOURCE_EXE, std::to_string(p.width), std::to_string(p.height), std::to_string(p.fps)}, drawn_file.c_str());
  std::this_thread::sleep_for(std::chrono::seconds(2));

  const VideoProfile half{(p.width / 2) & ~1, (p.height / 2) & ~1, p.fps, p.bitrate / 3, 1};
  // The jobs take turns, run after run: a machine shared with others is slower at some moments
  // than at others, and taking turns spreads that over all of them alike.
  std::vector<Column> balanced, maintain, layer0s, layer1s, ffmpegs, floors, peers;
  const SourcePictures pictures = GrabPictures(display, p);
  // Each round's ratios are of its own runs: balanced, full-size and the two-layer run (layer 1
  // carries the process's cost) against that round's ffmpeg, x264 floor and equal-work peer.
  std::vector<std::optional<double>> to_ffmpeg[3], to_floor[3], to_peer[3], cpu_to_ffmpeg[3];
  std::vector<std::string> round_lines;
  for (int run = 0; run < runs; ++run) {
    const std::string tag = "run" + std::to_string(run);
    Column single_run, full_run, ffmpeg_run, floor_run, peer_run;
    std::vector<Column> pair;
    const std::function<void()> jobs[] = {
        [&] { single_run = RunHelper(p, {p}, seconds, "balanced", tag + "-balanced")[0]; },
        [&] { full_run = RunHelper(p, {p}, seconds, "maintain-resolution", tag + "-maintain")[0]; },
        [&] {
          pair = RunHelper(p, {half, p}, seconds, "balanced", tag + "-pair");
        },
        [&] { ffmpeg_run = RunFfmpeg(display, p, seconds, tag); },
        [&] { floor_run = RunX264Floor(pictures, p, seconds, tag); },
        [&] { peer_run = RunSwscalePeer(pictures, p, seconds, tag); },
    };
    constexpr std::size_t kJobs = std::size(jobs);
    for (std::size_t i = 0; i < kJobs; ++i) jobs[varo::bench::side_in_round(static_cast<std::size_t>(run), i, kJobs)]();
    const double load = varo::bench::load_average();
    balanced.push_back(single_run);
    maintain.push_back(full_run);
    layer0s.push_back(pair[0]);
    layer1s.push_back(pair[1]);
    ffmpegs.push_back(ffmpeg_run);
    floors.push_back(floor_run);
    peers.push_back(peer_run);
    const Column* lumo[3] = {&single_run, &full_run, &pair[1]};
    for (int i = 0; i < 3; ++i) {
      to_ffmpeg[i].push_back(SameSizeRatio(*lumo[i], ffmpeg_run));
      to_floor[i].push_back(SameSizeSteadyRatio(*lumo[i], floor_run));
      to_peer[i].push_back(SameSizeSteadyRatio(*lumo[i], peer_run));
      cpu_to_ffmpeg[i].push_back(SameSizeCpuRatio(*lumo[i], ffmpeg_run));
    }
    char head[192];
    std::snprintf(head, sizeof head,
                  "round %d (%s first, load average %.1f): distinct fps %.1f | %.1f | %.1f %.1f | %.1f | %.1f | %.1f",
                  run + 1, run % 2 == 0 ? "helper" : "equal-work peer", load, single_run.distinct_fps,
                  full_run.distinct_fps, pair[0].distinct_fps, pair[1].distinct_fps, ffmpeg_run.distinct_fps,
                  floor_run.distinct_fps, peer_run.distinct_fps);
    std::string line = head;
    line += "; CPU per distinct frame / ffmpeg's " + RatioText(to_ffmpeg[0].back()) + " | " +
            RatioText(to_ffmpeg[1].back()) + " | " + RatioText(to_ffmpeg[2].back()) + ", once going / x264 floor's " +
            RatioText(to_floor[0].back()) + " | " + RatioText(to_floor[1].back()) + " | " +
            RatioText(to_floor[2].back()) + ", / equal-work peer's " + RatioText(to_peer[0].back()) + " | " +
            RatioText(to_peer[1].back()) + " | " + RatioText(to_peer[2].back());
    // The two sides of the full-size ratio apart, so that a round's spread shows which side moved.
    if (full_run.ok && floor_run.ok && peer_run.ok && full_run.steady_cpu_percent >= 0 &&
        full_run.steady_distinct_fps > 0 && floor_run.steady_distinct_fps > 0 && peer_run.steady_distinct_fps > 0) {
      char sides[160];
      std::snprintf(sides, sizeof sides,
                    "\n  once going, CPU ms per distinct frame: full-size %.2f, x264 floor %.2f, equal-work peer %.2f",
                    full_run.steady_cpu_percent * 10 / full_run.steady_distinct_fps,
                    floor_run.steady_cpu_percent * 10 / floor_run.steady_distinct_fps,
                    peer_run.steady_cpu_percent * 10 / peer_run.steady_distinct_fps);
      line += sides;
    }
    for (const auto& [name, col] : {std::pair<const char*, const Column*>{"balanced", &single_run},
                                    {"full-size", &full_run},
                                    {"layer 0", &pair[0]},
                                    {"layer 1", &pair[1]},
                                    {"ffmpeg", &ffmpeg_run},
                                    {"x264 floor", &floor_run},
                                    {"equal-work peer", &peer_run}})
      if (!col->ok) line += std::string("\n  ") + name + ": no figure (" + col->failure + ")";
    std::fprintf(stderr, "round %d of %d done\n", run + 1, runs);
    round_lines.push_back(line);
  }

  const Column single = Median(balanced), full = Median(maintain), layer0 = Median(layer0s), layer1 = Median(layer1s),
               ffmpeg = Median(ffmpegs), floor = Median(floors), peer = Median(peers);

  kill(window, SIGTERM);
  waitpid(window, nullptr, 0);
  double drawn_fps = 0;
  if (std::ifstream drawn(drawn_file); drawn) drawn >> drawn_fps;
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(g_work, ec);

  std::printf("capture -> H.264 -> records, %s at %d fps, %u bit/s, %d s; median of %d rounds\n", size.c_str(), p.fps,
              p.bitrate, seconds, runs);
  std::printf("the source drew %.1f fps; ffmpeg: 4:2:0, passthrough, %d threads (as the helper)\n", drawn_fps,
              HelperEncoderThreads(p.height));
  std::printf(
      "x264 floor: the source's pictures already NV12, x264 only; equal-work peer: the same pictures as the\n"
      " screen gives them (BGRX), libswscale to NV12 on %d thread(s) (as the helper converts), then x264\n",
      HelperConvertThreads(p));
  std::printf(
      "rounds (distinct fps: balanced | full-size | 2 layers | ffmpeg | x264 floor | equal-work peer;\n"
      " ratios: balanced | full-size | 2 layers, each against the same round's reference of the same size):\n");
  for (const auto& line : round_lines) std::printf("%s\n", line.c_str());
  const std::vector<std::pair<std::string, const Column*>> columns = {
      {"lumo balanced", &single}, {"lumo full-size", &full}, {"lumo 2: layer 0", &layer0}, {"lumo 2: layer 1", &layer1},
      {"ffmpeg x264", &ffmpeg},   {"x264 floor", &floor},    {"swscale + x264", &peer}};
  bool all_ok = true;
  for (const auto& col : columns)
    if (!col.second->ok) {
      all_ok = false;
      std::printf("%s: a run failed (%s); no median is printed for it\n", col.first.c_str(),
                  col.second->failure.c_str());
    }
  std::printf("%-26s", "");
  for (const auto& col : columns) std::printf(" %16s", col.first.c_str());
  std::printf("\n%-26s", "size encoded");
  for (const auto& col : columns) {
    const std::string cell = col.second->ok ? SizeText(col.second->width, col.second->height) : "-";
    std::printf(" %16s", cell.c_str());
  }
  std::printf("\n");
  // Latencies are the helper's own record stamps against arrival; ffmpeg has none to give.
  auto row = [&](const char* name, double Column::*field, const char* fmt, bool reference) {
    std::printf("%-26s", name);
    for (const auto& col : columns) {
      char cell[32];
      if (!col.second->ok) std::snprintf(cell, sizeof cell, "-");
      else if (col.second->*field < 0) std::snprintf(cell, sizeof cell, "n/a");
      else if (col.second != &ffmpeg || reference) std::snprintf(cell, sizeof cell, fmt, col.second->*field);
      else std::snprintf(cell, sizeof cell, "n/a");
      std::printf(" %16s", cell);
    }
    std::printf("\n");
  };
  row("dispatched fps", &Column::dispatched_fps, "%.1f", true);
  row("encoded fps", &Column::encoded_fps, "%.1f", true);
  row("distinct frames/s", &Column::distinct_fps, "%.1f", true);
  row("capture-to-record p50 ms", &Column::p50_ms, "%.1f", false);
  row("capture-to-record p95 ms", &Column::p95_ms, "%.1f", false);
  row("bitrate / target", &Column::bitrate_accuracy, "%.2f", true);
  row("CPU % (of one core)", &Column::cpu_percent, "%.0f", true);
  // The two-layer process is one cost for both layers: its figures stand under layer 1.
  auto cost_row = [&](const char* name, auto figure) {
    std::printf("%-26s", name);
    for (const auto& col : columns) {
      char cell[32] = "-";
      if (col.second->ok && col.second != &layer0)
        if (const std::optional<double> v = figure(*col.second)) std::snprintf(cell, sizeof cell, "%.2f", *v);
      std::printf(" %16s", cell);
    }
    std::printf("\n");
  };
  cost_row("CPU ms / distinct frame",
           [](const Column& c) { return varo::bench::cpu_ms_per_frame(c.cpu_percent, c.distinct_fps); });
  // Ratios: the median of the rounds' own, under the helper's columns (the two-layer run's under
  // layer 1); none for a column with a refused run.
  auto round_row = [&](const char* name, const std::vector<std::optional<double>>* rounds) {
    std::printf("%-26s", name);
    for (const auto& col : columns) {
      const int i = col.second == &single ? 0 : col.second == &full ? 1 : col.second == &layer1 ? 2 : -1;
      const std::string cell = i >= 0 && col.second->ok ? RatioText(varo::bench::median_of_rounds(rounds[i])) : "-";
      std::printf(" %16s", cell.c_str());
    }
    std::printf("\n");
  };
  round_row("  the same / ffmpeg's", to_ffmpeg);
  cost_row("  the same once going", [](const Column& c) -> std::optional<double> {
    if (c.steady_cpu_percent < 0) return std::nullopt;
    return varo::bench::cpu_ms_per_frame(c.steady_cpu_percent, c.steady_distinct_fps);
  });
  round_row("  going / x264 floor's", to_floor);
  round_row("  going / equal-work peer's", to_peer);
  // A CPU ratio counts only the rounds where both sides delivered equal work.
  round_row("CPU / ffmpeg's", cpu_to_ffmpeg);
  std::printf("%-26s", "peak RSS MiB (its process)");
  for (const auto& col : columns) {
    char cell[32] = "-";
    if (col.second->ok && col.second != &layer0 && col.second->rss_kb > 0)
      std::snprintf(cell, sizeof cell, "%.0f", col.second->rss_kb / 1024.0);
    std::printf(" %16s", cell);
  }
  std::printf("\n");
  std::printf("access units per size, all runs (from the record headers):\n");
  for (const auto& col : columns) {
    if (!col.second->ok || col.second->sizes.empty()) continue;
    std::printf("  %-16s", col.first.c_str());
    for (const auto& [size, n] : col.second->sizes)
      std::printf(" %s: %d", SizeText(size.first, size.second).c_str(), n);
    std::printf("\n");
  }
  std::printf("(CPU / ffmpeg's counts only rounds whose distinct frame rates lie within %.0f %% of ffmpeg's)\n",
              varo::bench::kEqualWorkTolerance * 100);
  return all_ok ? 0 : 1;
}
