// The share's own capture path against plain ffmpeg doing the same job in the same run: a private
// Xvfb with a moving test window, 1280×720 at 30 fps and 4 Mbit/s for a few seconds each.
//   capture_owncap [seconds]
// Columns: frames fed to the encoder per second, encoded units per second, actual bitrate, CPU
// time per second of capture (this process plus its encoder children), peak RSS of this process.
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bench/bench_process.hpp"
#include "core/process.hpp"
#include "core/testing/openbox.hpp"
#include "core/testing/temp_dir.hpp"
#include "media/capture/self_capture_session.hpp"

using namespace varo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Column {
  std::string name;
  double fed_fps = 0, encoded_fps = 0, mbps = 0, cpu_per_s = 0;
  long rss_mb = -1;  // of this process; not known for a separate program
  std::string note;
};

long peak_rss_mb() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

using bench::quiet;

Column own_capture(double seconds) {
  Column col{"own capture (x11 shm → NV12 → ffmpeg libx264)"};
  media::capture::self_capture::OwnCaptureRequest req;
  req.source.value = media::capture::self_capture::OwnCaptureSource::Display{0};
  req.width = 1280;
  req.height = 720;
  req.fps = 30;
  req.bitrate = 4'000'000;
  const double cpu0 = bench::cpu_seconds(RUSAGE_SELF) + bench::cpu_seconds(RUSAGE_CHILDREN);
  auto h = media::capture::self_capture::start(req);
  if (!h) {
    col.note = h.error();
    return col;
  }
  // Counted from the first encoded unit, so the encoder choice and start-up stay out of the rates.
  std::uint64_t bytes = 0, units = 0;
  while (!h->frames->pop_for(100ms)) {
  }
  const auto s0 = h->stats->snapshot();
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < std::chrono::duration<double>(seconds)) {
    if (auto p = h->frames->pop_for(50ms)) {
      bytes += p->bytes.size();
      ++units;
    }
  }
  const double el = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto s1 = h->stats->snapshot();
  media::capture::self_capture::shutdown(*h);
  col.fed_fps = static_cast<double>(s1.frames_written - s0.frames_written) / el;
  col.encoded_fps = static_cast<double>(units) / el;
  col.mbps = static_cast<double>(bytes) * 8 / el / 1e6;
  col.cpu_per_s = (bench::cpu_seconds(RUSAGE_SELF) + bench::cpu_seconds(RUSAGE_CHILDREN) - cpu0) / el;
  col.rss_mb = peak_rss_mb();
  col.note = fmt::format("encoder {}, capture step {:.2f} ms",
                         media::encode::ffmpeg::kind_label(h->encoder_info->snapshot().kind), s1.last_frame_ms);
  return col;
}

Column plain_ffmpeg(const std::string& display, double seconds, const std::filesystem::path& file) {
  Column col{"ffmpeg -f x11grab -c:v libx264 ultrafast zerolatency"};
  const double cpu0 = bench::cpu_seconds(RUSAGE_CHILDREN);
  const auto t0 = Clock::now();
  auto r = process::run(process::Spec{.program = "ffmpeg", .args = {"-hide_banner", "-loglevel",
                                                                    "error",        "-nostdin",
                                                                    "-f",           "x11grab",
                                                                    "-framerate",   "30",
                                                                    "-video_size",  "1280x720",
                                                                    "-i",           display,
                                                                    "-t",           fmt::format("{}", seconds),
                                                                    "-c:v",         "libx264",
                                                                    "-preset",      "ultrafast",
                                                                    "-tune",        "zerolatency",
                                                                    "-b:v",         "4000000",
                                                                    "-f",           "h264",
                                                                    "-y",           file.string()}},
                        std::chrono::milliseconds(static_cast<long>(seconds * 1000) + 30000));
  const double el = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!r || r->exit_code != 0) {
    col.note = r ? r->err : r.error();
    return col;
  }
  auto probe = process::run(process::Spec{.program = "ffprobe",
                                          .args = {"-v", "error", "-count_frames", "-show_entries",
                                                   "stream=nb_read_frames", "-of", "default=nw=1:nk=1", file.string()}},
                            60s);
  const double frames = probe ? std::atof(probe->out.c_str()) : 0;
  col.fed_fps = frames / seconds;
  col.encoded_fps = frames / seconds;
  col.mbps = static_cast<double>(std::filesystem::file_size(file)) * 8 / seconds / 1e6;
  col.cpu_per_s = (bench::cpu_seconds(RUSAGE_CHILDREN) - cpu0) / el;
  col.note = fmt::format("wall {:.1f} s incl. start-up", el);
  return col;
}

}  // namespace

int main(int argc, char** argv) {
  bench::end_children_on_signal();
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  testing::TempDir dir;
  bench::private_folders(dir.path());
  process::Spec xs{.program = "Xvfb",
                   .args = {"-displayfd", "1", "-screen", "0", "1280x720x24", "-nolisten", "tcp", "-noreset"}};
  xs.pipe_stdin = xs.pipe_stderr = false;
  auto xvfb = process::spawn(xs);
  if (!xvfb) {
    std::fprintf(stderr, "%s\n", xvfb.error().c_str());
    return 1;
  }
  std::string number;
  pollfd pfd{xvfb->stdout_fd(), POLLIN, 0};
  while (number.find('\n') == std::string::npos && ::poll(&pfd, 1, 10000) > 0) {
    char buf[32];
    ssize_t n = ::read(xvfb->stdout_fd(), buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  const std::string display = ":" + number.substr(0, number.find('\n'));
  ::setenv("DISPLAY", display.c_str(), 1);
  process::Child wm;
  if (auto started = testing::start_openbox(wm); !started) std::fprintf(stderr, "%s\n", started.error().c_str());
  auto mover = quiet(process::Spec{.program = "ffplay",
                                   .args = {"-loglevel", "quiet", "-an", "-window_title", "bench", "-x", "1280", "-y",
                                            "720", "-f", "lavfi", "-i", "testsrc2=s=1280x720:r=30"}});
  std::this_thread::sleep_for(1500ms);

  Column a = own_capture(seconds);
  Column b = plain_ffmpeg(display, seconds, dir / "plain.h264");
  std::printf("%-52s %9s %9s %8s %9s %7s\n", "path", "fed fps", "enc fps", "Mbit/s", "cpu s/s", "RSS MB");
  for (const Column& c : {a, b})
    std::printf("%-52s %9.1f %9.1f %8.2f %9.2f %7s  %s\n", c.name.c_str(), c.fed_fps, c.encoded_fps, c.mbps,
                c.cpu_per_s, c.rss_mb < 0 ? "-" : std::to_string(c.rss_mb).c_str(), c.note.c_str());
  mover.kill();
  wm.kill();
  xvfb->kill();
  return 0;
}
