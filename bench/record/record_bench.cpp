// A whole recording by the recording engine, in its hybrid layout (in-process x264 into MPEG-TS,
// one ffmpeg copying it into the file with the sound) and its split layout (ffmpeg encodes the raw
// pictures), beside ffmpeg recording the same screen and sound in one process (x11grab + PulseAudio + libx264 superfast, the same encoder settings), one after the
// other in the same run, on a private Xvfb whose full-screen source draws a new picture every frame
// and a private sound server with game sound and a microphone.
//
//   record_bench [seconds]   (default 60; each configuration: 1920×1080@60 20 Mbps, 1280×720@30 8 Mbps)
//
// Columns: CPU seconds per recorded minute (the program and its children), video frames written,
// dropped and due, the gap between the video and audio durations, the time from stop to the final
// status, and peak RSS. A run that did not produce a valid file prints no figures.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bench/bench_process.hpp"
#include "core/process.hpp"
#include "core/testing/temp_dir.hpp"
#include "platform/audio_pipe.hpp"
#include "recorder/mf_encoder.hpp"
#include "recorder/session.hpp"

using namespace varo;
using namespace varo::recorder;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

struct Config {
  std::uint32_t width, height, fps, mbps;
};

struct Figures {
  bool ok = false;
  std::string why;
  double cpu_per_min = 0;
  std::uint64_t written = 0, dropped = 0, due = 0;
  double av_gap = 0, stop_secs = 0;
  long rss_mb = 0;
};

double cpu(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

using bench::quiet;

std::string probe(const fs::path& file, const std::string& stream, const std::string& entries) {
  auto r = process::run({.program = "ffprobe",
                         .args = {"-v", "error", "-select_streams", stream, "-count_packets", "-show_entries", entries,
                                  "-of", "csv=p=0", file.string()}},
                        120s);
  return r ? r->out : std::string();
}

// Frames and duration of the video, duration of the first audio stream; false for a file that
// does not hold both.
bool read_file_figures(const fs::path& file, std::uint64_t& frames, double& gap) {
  const auto v = probe(file, "v:0", "stream=nb_read_packets,duration");
  const auto a = probe(file, "a:0", "stream=duration");
  if (v.empty() || a.empty()) return false;
  double vd = 0;
  unsigned long long n = 0;
  if (std::sscanf(v.c_str(), "%lf,%llu", &vd, &n) != 2 && std::sscanf(v.c_str(), "%llu,%lf", &n, &vd) != 2) return false;
  frames = n;
  gap = std::fabs(vd - std::atof(a.c_str()));
  return n > 0;
}

// Which encoder list the engine sees: the platform's own (the in-process x264) for the hybrid
// layout, none for the split one so that ffmpeg encodes the raw pictures.
void use_cpu_transform(bool on) {
#ifdef VARO_TEST_BUILD
  if (on) mf_encoder::testing::override_encoders(nullptr);
  else
    mf_encoder::testing::override_encoders(
        [](platform::mft::Codec) { return Result<std::vector<std::shared_ptr<platform::mft::Activate>>>{}; });
#else
  (void)on;
#endif
}

Figures engine(const Config& c, double seconds, const fs::path& dir, bool hybrid) {
  use_cpu_transform(hybrid);
  Figures f;
  const double cpu0 = cpu(RUSAGE_SELF) + cpu(RUSAGE_CHILDREN);
  auto shared = session::new_shared();
  auto [cmd_tx, cmd_rx] = async::make_channel<SessionCommand>();
  auto [st_tx, st_rx] = async::make_channel<RecorderStatus>();
  static std::uint64_t seq = 0;
  ++seq;
  auto game = audio_pipe::create(audio_pipe::pipe_name(seq, audio_pipe::Track::Game));
  auto mic = audio_pipe::create(audio_pipe::pipe_name(seq, audio_pipe::Track::Mic));
  if (!game || !mic) return {false, "pipes"};
  SessionStart job;
  job.commands = std::move(cmd_rx);
  job.final_status = std::move(st_tx);
  job.settings.bitrate_mbps = c.mbps;
  job.settings.container = hybrid ? "hybrid" : "split";
  const std::string name = hybrid ? "hybrid" : "split";
  job.settings.hotkey_stop = job.settings.hotkey_pause = "";  // no hotkeys: nothing to parse them with here
  job.ffmpeg_path = "/usr/bin/ffmpeg";
  job.output_path = dir / (name + ".mp4");
  job.video_fragment = dir / (name + ".video.frag.mp4");
  job.audio_fragment = dir / (name + ".audio.frag.mp4");
  job.game_pipe = *game;
  job.game_pipe_path = game->path().string();
  job.mic_pipe = *mic;
  job.mic_pipe_path = mic->path().string();
  job.capture_target.value = share::self_capture::OwnDisplaySource{0};
  job.encoder = recorder::EncoderCandidate{&recorder::commands::software_row(VideoCodec::H264), VideoCodec::H264};
  job.shared = shared;
  job.width = c.width;
  job.height = c.height;
  job.fps = c.fps;
  session::set_phase(*shared, RecorderPhase::recording);
  std::thread t([job = std::move(job)]() mutable { session::start(std::move(job)); });
  while (shared->frames_pushed.load() == 0 && shared->phase.get() == RecorderPhase::recording) std::this_thread::sleep_for(10ms);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double active = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto stop_at = Clock::now();
  cmd_tx.send(SessionCommand::stop);
  auto st = st_rx.wait_for(300s);
  f.stop_secs = std::chrono::duration<double>(Clock::now() - stop_at).count();
  t.join();
  if (!st || st->phase != RecorderPhase::idle || !st->output_path) {
    f.why = st ? st->error.value_or("phase " + std::string(phase_text(st->phase))) : "no final status";
    return f;
  }
  std::uint64_t frames = 0;
  if (!read_file_figures(*st->output_path, frames, f.av_gap)) return {false, "the file has no picture and sound"};
  f.written = frames;
  f.dropped = st->frames_dropped;
  f.due = static_cast<std::uint64_t>(active * c.fps);
  f.cpu_per_min = (cpu(RUSAGE_SELF) + cpu(RUSAGE_CHILDREN) - cpu0) / (active / 60.0);
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  f.rss_mb = ru.ru_maxrss / 1024;
  f.ok = true;
  return f;
}

Figures reference(const Config& c, double seconds, const fs::path& dir, const std::string& display) {
  Figures f;
  const fs::path out = dir / "reference.mp4";
  const std::string rate = std::to_string(c.mbps * 1'000'000);
  process::Spec s{.program = "ffmpeg",
                  .args = {"-hide_banner", "-loglevel", "error", "-f", "x11grab", "-framerate", std::to_string(c.fps),
                           "-video_size", fmt::format("{}x{}", c.width, c.height), "-i", display, "-f", "pulse", "-i",
                           "game.monitor", "-f", "pulse", "-i", "micsrc", "-map", "0:v", "-map", "1:a", "-map", "2:a",
                           "-c:v", "libx264", "-preset", "superfast", "-sc_threshold", "0", "-pix_fmt", "yuv420p",
                           "-b:v", rate, "-minrate", rate, "-maxrate", rate, "-bufsize", std::to_string(2 * c.mbps * 1'000'000),
                           "-g", std::to_string(2 * c.fps), "-c:a", "aac", "-b:a", "192k", "-y", out.string()}};
  s.pipe_stdout = s.pipe_stderr = false;
  auto child = process::spawn(s);
  if (!child) return {false, child.error()};
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double active = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto stop_at = Clock::now();
  (void)child->write_stdin(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("q"), 1));
  const int pid = child->pid();
  child->close_stdin();
  rusage ru{};
  int status = 0;
  // Reaped here so its CPU time is its own.
  const auto deadline = Clock::now() + 120s;
  while (::wait4(pid, &status, WNOHANG, &ru) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  child->detach();
  f.stop_secs = std::chrono::duration<double>(Clock::now() - stop_at).count();
  std::uint64_t frames = 0;
  if (!read_file_figures(out, frames, f.av_gap)) return {false, "the file has no picture and sound"};
  f.written = frames;
  f.due = static_cast<std::uint64_t>(active * c.fps);
  f.dropped = f.due > frames ? f.due - frames : 0;
  f.cpu_per_min = (static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                   static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6) /
                  (active / 60.0);
  f.rss_mb = ru.ru_maxrss / 1024;
  f.ok = true;
  return f;
}

void print(const char* name, const Figures& f) {
  if (!f.ok) {
    std::printf("  %-34s failed: %s\n", name, f.why.c_str());
    return;
  }
  std::printf("  %-34s %10.1f %8llu %8llu %8llu %10.2f %10.2f %8ld\n", name, f.cpu_per_min,
              static_cast<unsigned long long>(f.written), static_cast<unsigned long long>(f.dropped),
              static_cast<unsigned long long>(f.due), f.av_gap, f.stop_secs, f.rss_mb);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  testing::TempDir dir;
  const Config configs[] = {{1920, 1080, 60, 20}, {1280, 720, 30, 8}};
  fs::create_directories(dir.path() / "run");
  ::chmod((dir.path() / "run").c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", (dir.path() / "run").c_str(), 1);
  ::setenv("HOME", dir.path().c_str(), 1);
  ::setenv("LOCALAPPDATA", (dir.path() / "local").c_str(), 1);
  ::setenv("APPDATA", (dir.path() / "roaming").c_str(), 1);
  ::unsetenv("PULSE_SERVER");
  ::setenv("VARO_SHARE_CAPTURE_EXE", LUMO_CAPTURE_EXE, 1);
  auto pulse = quiet({.program = "pulseaudio",
                      .args = {"--daemonize=no", "--exit-idle-time=-1", "-n", "--disable-shm=yes",
                               "--load=module-native-protocol-unix", "--load=module-null-sink sink_name=game",
                               "--load=module-sine sink=game frequency=880",
                               "--load=module-sine-source source_name=micsrc frequency=440"}});
  for (int i = 0; i < 100; ++i) {
    auto r = process::run({.program = "pactl", .args = {"info"}}, 2s);
    if (r && r->exit_code == 0) break;
    std::this_thread::sleep_for(100ms);
  }
  (void)process::run({.program = "pactl", .args = {"set-default-source", "micsrc"}}, 5s);
  (void)process::run({.program = "pactl", .args = {"set-default-sink", "game"}}, 5s);

  std::printf("%-36s %10s %8s %8s %8s %10s %10s %8s\n", "", "CPU s/min", "written", "dropped", "due", "A/V gap s",
              "stop→end s", "RSS MB");
  for (const auto& c : configs) {
    auto x = process::spawn({.program = "Xvfb",
                             .args = {"-displayfd", "1", "-screen", "0", fmt::format("{}x{}x24", c.width, c.height),
                                      "-nolisten", "tcp"},
                             .pipe_stdin = false,
                             .pipe_stderr = false});
    if (!x) return 1;
    std::string number;
    pollfd pfd{x->stdout_fd(), POLLIN, 0};
    char ch;
    while (::poll(&pfd, 1, 10000) > 0 && ::read(x->stdout_fd(), &ch, 1) == 1 && ch != '\n') number += ch;
    const std::string display = ":" + number;
    ::setenv("DISPLAY", display.c_str(), 1);
    auto source = quiet({.program = BENCH_SOURCE_EXE,
                         .args = {std::to_string(c.width), std::to_string(c.height), std::to_string(c.fps)}});
    std::this_thread::sleep_for(1s);
    std::printf("%ux%u@%u %u Mbps, %.0f s\n", c.width, c.height, c.fps, c.mbps, seconds);
    print("engine hybrid (x264 + TS, copy)", engine(c, seconds, dir.path(), true));
    print("recording engine (split, libx264)", engine(c, seconds, dir.path(), false));
    print("ffmpeg x11grab + pulse (libx264)", reference(c, seconds, dir.path(), display));
    source.kill();
    x->kill();
  }
  pulse.kill();
  return 0;
}
