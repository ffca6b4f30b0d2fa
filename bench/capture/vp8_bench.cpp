// The helper's software VP8 (the adaptive encoder: NV12 read back to I420, libwebrtc's libvpx in
// real-time mode) beside ffmpeg's libvpx in real-time mode doing equal work: the same distinct NV12
// pictures at the same size, rate, bitrate and encoder threads, handed over at the picture rate.
// Each side prints the rate it held, its CPU per picture and the bitrate it sent, in rounds without
// added load and under two busy loops per CPU, with the load average. The stack tells libvpx the
// rate the helper holds, while ffmpeg's stamps are those of the asked rate: below that rate the
// helper spends more bits, and so more CPU, on each picture.
//
// Settings of ffmpeg's side follow what libwebrtc gives libvpx: CBR, no lag, speed -6, its buffer
// and quantizer bounds, static threshold 1, denoising of the luma, and its thread rule (8 threads
// for 1080p on more than 8 CPUs, 3 above 1280×960 on 6 or more, 2 above 640×480 on 3 or more),
// told the CPUs the helper tells it: those left idle as the round starts (by the load average, or
// by the tasks runnable then where they are more).
//
// Every run is checked: both outputs are decoded again, every picture at the asked size, and ffmpeg
// must exit 0. Both drop a picture to hold the bitrate (libwebrtc's drop threshold, 30, on both):
// the held rate counts the pictures decoded, and a run that kept under half of them fails. A run
// that fails prints why and no figure.
//
// A third run is the helper as a share at the "sharp" profile has it: pictures that come while the
// encoder is still busy replace each other (the capture's slot of one) and are told to it as
// missed, so it steps down its own ladder (size, then rate) where the machine cannot hold the
// asked one. It runs three times as long, and prints the rate it held in its last third at the
// size it then sent.
//
// vp8_bench [width height fps bitrate seconds]   (default 1920 1080 60 12000000 5)
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "bench/bench_process.hpp"
#include "capture_helper/encode/adaptive_encoder.hpp"
#include "capture_helper/encode/texture.hpp"
#include "core/procfs.hpp"
#include "core/threads.hpp"

using namespace lumo::capture;
using Clock = std::chrono::steady_clock;

namespace {

struct Settings {
  int width = 1920, height = 1080, fps = 60;
  std::uint32_t bitrate = 12'000'000;
  int seconds = 5;
};

struct Run {
  bool ok = false;
  std::string why;
  int given = 0, decoded = 0, wrong_size = 0;
  double seconds = 0, cpu_seconds = 0;
  // The helper's: the time its encoder threads stood runnable without a CPU (none for ffmpeg's).
  double wait_seconds = 0;
  std::size_t bytes = 0;
  // The stepping run: the size last sent, and the pictures sent in the run's last third.
  int last_width = 0, last_height = 0, tail_decoded = 0;
  double tail_seconds = 0;
  double held_fps() const { return seconds > 0 ? decoded / seconds : 0; }
  double cpu_ms_per_picture() const { return decoded > 0 ? cpu_seconds * 1000 / decoded : 0; }
  double wait_ms_per_picture() const { return decoded > 0 ? wait_seconds * 1000 / decoded : 0; }
};

// Seconds this process's threads, bar the calling one, stood runnable waiting for a CPU (the second
// field of each thread's schedstat): on a loaded machine, what a picture waits beside what it costs.
// A thread that ended meanwhile (libvpx's own, started again at each size) takes its count along.
double others_wait_seconds() {
  const auto self = static_cast<std::uint32_t>(::gettid());
  const auto pid = static_cast<std::uint64_t>(::getpid());
  double total = 0;
  for (const std::uint32_t tid : varo::procfs::thread_ids(pid)) {
    if (tid == self) continue;
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    unsigned long long run_ns = 0, wait_ns = 0;
    if (in >> run_ns >> wait_ns) total += static_cast<double>(wait_ns) / 1e9;
  }
  return total;
}

// libwebrtc's own thread rule for libvpx VP8.
int vp8_threads(int width, int height, unsigned cpus) {
  const long pixels = static_cast<long>(width) * height;
  if (pixels >= 1920L * 1080 && cpus > 8) return 8;
  if (pixels > 1280L * 960 && cpus >= 6) return 3;
  if (pixels > 640L * 480 && cpus >= 3) return 2;
  return 1;
}

// Distinct pictures without costing either side: each is a window into a wide canvas of ramps and
// thin lines (a game's scene, not noise), moved on by a few pixels every picture, with a block
// that changes place.
class Source {
 public:
  Source(int w, int h) : w_(w), h_(h), canvas_w_(w + 4096) {
    canvas_.resize(static_cast<std::size_t>(canvas_w_) * h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < canvas_w_; ++x)
        canvas_[static_cast<std::size_t>(y) * canvas_w_ + x] = static_cast<std::uint8_t>(
            (x / 8 + y / 8) % 9 == 0 ? 220 : 24 + ((x / 3 + y / 2) % 160 + (x * y / 4096) % 32));
  }
  void fill(int i, std::uint8_t* nv12) const { fill(i, nv12, w_, h_); }
  // At a smaller size (the one a stepped-down encoder asks for), the same scene's window.
  void fill(int i, std::uint8_t* nv12, int w_, int h_) const {
    const int shift = (i * 4) % 4096;
    for (int y = 0; y < h_; ++y)
      std::memcpy(nv12 + static_cast<std::size_t>(y) * w_, &canvas_[static_cast<std::size_t>(y) * canvas_w_ + shift],
                  static_cast<std::size_t>(w_));
    const int bx = (i * 37) % (w_ - 64), by = (i * 23) % (h_ - 64);
    for (int y = by; y < by + 64; ++y) std::memset(nv12 + static_cast<std::size_t>(y) * w_ + bx, 235, 64);
    std::uint8_t* uv = nv12 + static_cast<std::size_t>(w_) * h_;
    for (int y = 0; y < h_ / 2; ++y)
      for (int x = 0; x < w_; x += 2) {
        uv[static_cast<std::size_t>(y) * w_ + x] = static_cast<std::uint8_t>(96 + (x / 16 + i) % 64);
        uv[static_cast<std::size_t>(y) * w_ + x + 1] = static_cast<std::uint8_t>(96 + (y / 16 + i) % 64);
      }
  }

 private:
  int w_, h_, canvas_w_;
  std::vector<std::uint8_t> canvas_;
};

// Decodes VP8 frames; counts those decoded and those of another size.
class Decoder {
 public:
  explicit Decoder(bool stepping = false) : stepping_(stepping) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_VP8);
    ctx_ = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (ctx_ && avcodec_open2(ctx_, codec, nullptr) < 0) avcodec_free_context(&ctx_);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
  }
  ~Decoder() {
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  bool ready() const { return ctx_ && frame_ && packet_; }
  void decode(const std::uint8_t* data, std::size_t size, int width, int height, Run& run) {
    std::vector<std::uint8_t> padded(data, data + size);
    padded.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet_->data = padded.data();
    packet_->size = static_cast<int>(size);
    run.bytes += size;
    if (avcodec_send_packet(ctx_, packet_) < 0) return;
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      ++run.decoded;
      run.last_width = frame_->width;
      run.last_height = frame_->height;
      // The stepping run may send any size up to the asked one.
      if (stepping_ ? frame_->width > width || frame_->height > height
                    : frame_->width != width || frame_->height != height)
        ++run.wrong_size;
    }
  }

 private:
  bool stepping_;
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
};

void judge(Run& run, const Settings& s) {
  if (!run.why.empty()) return;
  if (run.decoded == 0) run.why = "nothing decoded";
  else if (run.wrong_size) run.why = std::to_string(run.wrong_size) + " pictures at another size";
  else if (run.decoded < run.given / 2)
    run.why = "only " + std::to_string(run.decoded) + " of " + std::to_string(run.given) + " pictures encoded";
  run.ok = run.why.empty();
  (void)s;
}

// The adaptive encoder in this process, handed a picture every 1/fps s (or as soon as it is free).
// Stepping, it is handed the latest picture once free, told those it missed, and runs three times
// as long.
Run helper_run(const Settings& s, const Source& source, bool stepping) {
  Run run;
  auto device = std::make_shared<GraphicsDevice>();
  // Balanced: no step down for the quantizer, and none for lag (no picture is counted missed), so
  // every picture is encoded at the asked size. Stepping: the share's default, maintaining the size
  // as long as the machine holds it.
  const VideoProfile p{s.width, s.height, s.fps, s.bitrate, stepping ? 0 : 1};
  auto created = AdaptiveEncoder::Create(kVp8, p, device, EncoderFactory{}, nullptr, 0);
  if (!created) {
    run.why = "the adaptive encoder did not start: " + created.error().detail;
    return run;
  }
  Decoder decoder(stepping);
  if (!decoder.ready()) {
    run.why = "no VP8 decoder";
    return run;
  }
  struct Unit {
    std::vector<std::uint8_t> payload;
    bool tail;
  };
  std::vector<Unit> units;
  const int pictures = s.fps * s.seconds * (stepping ? 3 : 1);
  const int tail_from = pictures - pictures / 3;
  const auto interval = std::chrono::nanoseconds(1'000'000'000 / s.fps);
  const double cpu0 = varo::bench::cpu_seconds(RUSAGE_SELF), own0 = varo::bench::thread_cpu_seconds();
  const double wait0 = others_wait_seconds();
  const auto t0 = Clock::now();
  std::optional<Clock::time_point> tail_start;
  for (int i = 0; i < pictures; ++i) {
    std::this_thread::sleep_until(t0 + i * interval);
    if (stepping) {
      // The pictures that came while the encoder was busy: only the latest is still in the slot.
      const int now = static_cast<int>((Clock::now() - t0) / interval);
      if (now > i) {
        const int latest = std::min(now, pictures - 1);
        created->CountMissed(static_cast<std::uint32_t>(latest - i));
        i = latest;
      }
    }
    if (i >= tail_from && !tail_start) tail_start = Clock::now();
    auto texture = MakeTexture(device.get(), TextureFormat::Nv12, static_cast<std::uint32_t>(s.width),
                               static_cast<std::uint32_t>(s.height));
    source.fill(i, texture->data.data());
    TexturePtr shared = texture;
    // The encoder asks for the size it sends; the source's picture stands in for a scaled one.
    auto unit = created->Encode(
        [&](std::uint32_t w, std::uint32_t h) -> Outcome<TexturePtr> {
          if (w == static_cast<std::uint32_t>(s.width) && h == static_cast<std::uint32_t>(s.height)) return shared;
          auto smaller = MakeTexture(device.get(), TextureFormat::Nv12, w, h);
          source.fill(i, smaller->data.data(), static_cast<int>(w), static_cast<int>(h));
          return TexturePtr(smaller);
        },
        static_cast<std::uint32_t>(s.width), static_cast<std::uint32_t>(s.height),
        10'000'000 + static_cast<std::int64_t>(i) * 10'000'000 / s.fps, i == 0, s.bitrate, SteadyTime::max());
    if (!unit) {
      run.why = "encode failed: " + unit.error().detail;
      return run;
    }
    ++run.given;
    if (*unit) units.push_back({std::move((*unit)->payload), i >= tail_from});
  }
  const auto end = Clock::now();
  run.seconds = std::chrono::duration<double>(end - t0).count();
  if (tail_start) run.tail_seconds = std::chrono::duration<double>(end - *tail_start).count();
  // The encoder's threads, without this thread's picture making and waiting.
  run.cpu_seconds = (varo::bench::cpu_seconds(RUSAGE_SELF) - cpu0) - (varo::bench::thread_cpu_seconds() - own0);
  run.wait_seconds = std::max(0.0, others_wait_seconds() - wait0);
  for (const auto& u : units) {
    const int before = run.decoded;
    decoder.decode(u.payload.data(), u.payload.size(), s.width, s.height, run);
    if (u.tail) run.tail_decoded += run.decoded - before;
  }
  judge(run, s);
  return run;
}

// ffmpeg's libvpx fed the same pictures on its standard input at the same pace; it writes IVF.
Run ffmpeg_run(const Settings& s, const Source& source, int threads, const std::filesystem::path& dir) {
  Run run;
  const auto out = dir / "ffmpeg.ivf";
  std::filesystem::remove(out);
  const std::string size = std::to_string(s.width) + "x" + std::to_string(s.height);
  const std::string rate = std::to_string(s.bitrate);
  varo::process::Spec spec;
  spec.program = "ffmpeg";
  spec.args = {"-hide_banner",
               "-loglevel",
               "error",
               "-f",
               "rawvideo",
               "-pix_fmt",
               "nv12",
               "-s",
               size,
               "-r",
               std::to_string(s.fps),
               "-i",
               "pipe:0",
               "-pix_fmt",
               "yuv420p",
               "-c:v",
               "libvpx",
               "-deadline",
               "realtime",
               "-cpu-used",
               "-6",
               "-threads",
               std::to_string(threads),
               "-b:v",
               rate,
               "-minrate",
               rate,
               "-maxrate",
               rate,
               "-bufsize",
               std::to_string(s.bitrate),
               "-lag-in-frames",
               "0",
               "-g",
               "3000",
               "-undershoot-pct",
               "100",
               "-overshoot-pct",
               "15",
               "-qmin",
               "2",
               "-qmax",
               "56",
               "-static-thresh",
               "1",
               "-noise-sensitivity",
               "1",
               "-drop-threshold",
               "30",
               "-f",
               "ivf",
               out.string()};
  // The pictures go in through the pipe; ffmpeg's own words go nowhere (only its exit status counts).
  spec.pipe_stdout = false;
  spec.pipe_stderr = false;
  // Reaped children only: the busy loops of a loaded round still run, ffmpeg will have been reaped.
  const double cpu0 = varo::bench::cpu_seconds(RUSAGE_CHILDREN);
  auto child = varo::process::spawn(spec);
  if (!child) {
    run.why = "ffmpeg did not start";
    return run;
  }
  std::vector<std::uint8_t> picture(static_cast<std::size_t>(s.width) * s.height * 3 / 2);
  const int pictures = s.fps * s.seconds;
  const auto interval = std::chrono::nanoseconds(1'000'000'000 / s.fps);
  const auto t0 = Clock::now();
  for (int i = 0; i < pictures; ++i) {
    std::this_thread::sleep_until(t0 + i * interval);
    source.fill(i, picture.data());
    if (!child->write_stdin(picture)) {
      run.why = "ffmpeg stopped reading";
      break;
    }
    ++run.given;
  }
  child->close_stdin();
  const auto code = child->wait_for(std::chrono::seconds(60));
  run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!code) {
    child->kill();
    run.why = "ffmpeg did not end";
    return run;
  }
  run.cpu_seconds = varo::bench::cpu_seconds(RUSAGE_CHILDREN) - cpu0;
  if (*code != 0 && run.why.empty()) run.why = "ffmpeg exited " + std::to_string(*code);
  if (!run.why.empty()) return run;
  std::ifstream in(out, std::ios::binary);
  std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Decoder decoder;
  if (file.size() < 32 || std::memcmp(file.data(), "DKIF", 4) != 0 || !decoder.ready()) {
    run.why = "ffmpeg wrote no IVF file";
    return run;
  }
  for (std::size_t at = 32; at + 12 <= file.size();) {
    const std::size_t n =
        file[at] | file[at + 1] << 8 | file[at + 2] << 16 | static_cast<std::size_t>(file[at + 3]) << 24;
    if (at + 12 + n > file.size()) break;
    decoder.decode(file.data() + at + 12, n, s.width, s.height, run);
    at += 12 + n;
  }
  judge(run, s);
  return run;
}

void print(const char* name, const Run& r, int fps) {
  if (!r.ok) {
    std::printf("  %-34s FAILED: %s\n", name, r.why.c_str());
    return;
  }
  std::printf("  %-34s held %5.1f of %d fps   %6.2f ms CPU per picture   (%d of %d pictures, %.1f Mbit/s)\n", name,
              r.held_fps(), fps, r.cpu_ms_per_picture(), r.decoded, r.given,
              r.seconds > 0 ? static_cast<double>(r.bytes) * 8 / r.seconds / 1e6 : 0);
  if (r.wait_seconds > 0)
    std::printf("  %-34s %6.2f ms a picture runnable without a CPU\n", "", r.wait_ms_per_picture());
}

}  // namespace

int main(int argc, char** argv) {
  varo::bench::end_children_on_signal();
  Settings s;
  if (argc >= 6) {
    s.width = std::atoi(argv[1]);
    s.height = std::atoi(argv[2]);
    s.fps = std::atoi(argv[3]);
    s.bitrate = static_cast<std::uint32_t>(std::atol(argv[4]));
    s.seconds = std::atoi(argv[5]);
  }
  if (s.width < 64 || s.height < 64 || s.width % 2 || s.height % 2 || s.fps < 1 || s.seconds < 1) {
    std::fprintf(stderr, "usage: vp8_bench [width height fps bitrate seconds]\n");
    return 2;
  }
  const auto dir = std::filesystem::temp_directory_path() / ("vp8-bench-" + std::to_string(::getpid()));
  varo::bench::private_folders(dir);
  const unsigned cpus = varo::threads::usable_cpus();
  const Source source(s.width, s.height);
  std::printf("VP8 %dx%d at %d fps, %u bit/s, %d s a run, on %u CPUs\n", s.width, s.height, s.fps, s.bitrate, s.seconds,
              cpus);
  bool all_ok = true;
  for (int per_cpu : varo::bench::kLoadRounds) {
    auto load = varo::bench::start_round_load(per_cpu);
    // The helper sizes libvpx by the idle CPUs as its encoder starts, just after this.
    const int threads = vp8_threads(s.width, s.height, IdleCpus(cpus));
    std::printf("%s, %d encoder threads\n", varo::bench::round_label(per_cpu).c_str(), threads);
    const Run helper = helper_run(s, source, false);
    const Run peer = ffmpeg_run(s, source, threads, dir);
    print("helper (libwebrtc libvpx)", helper, s.fps);
    print("ffmpeg libvpx -deadline realtime", peer, s.fps);
    if (helper.ok && peer.ok)
      std::printf("  CPU per picture, helper / ffmpeg: %.2f\n",
                  helper.cpu_ms_per_picture() / peer.cpu_ms_per_picture());
    const Run stepping = helper_run(s, source, true);
    if (!stepping.ok) std::printf("  %-34s FAILED: %s\n", "helper stepping down", stepping.why.c_str());
    else
      std::printf(
          "  %-34s held %5.1f fps in its last third, sending %dx%d   %6.2f ms CPU, %.2f ms runnable without a CPU, "
          "per picture\n",
          "helper stepping down", stepping.tail_seconds > 0 ? stepping.tail_decoded / stepping.tail_seconds : 0,
          stepping.last_width, stepping.last_height, stepping.cpu_ms_per_picture(), stepping.wait_ms_per_picture());
    all_ok = all_ok && helper.ok && peer.ok && stepping.ok;
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return all_ok ? 0 : 1;
}
