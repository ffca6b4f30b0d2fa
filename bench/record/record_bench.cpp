// A whole recording by the recording engine, in its hybrid layout (in-process x264 into MPEG-TS,
// one ffmpeg copying it into the file with the sound) and its split layout (ffmpeg encodes the raw
// pictures), beside ffmpeg recording the same screen and sound in one process (x11grab + PulseAudio
// + libx264 superfast with the same encoder settings, no B-frames like the engine's encoder, and
// the same fragmented MP4 as the hybrid file), one after the other in the same run, on a private
// Xvfb whose full-screen source draws a new picture every frame and a private sound server with
// game sound and a microphone.
//
//   record_bench [seconds [rounds [height [loops per CPU]]]]   (default 60 and 2; each
//   configuration: 1920×1080@60 20 Mbps, 1280×720@30 8 Mbps; a height of 1080 or 720 and a load of
//   0 or 2 run that configuration alone)
//
// Each configuration runs without added load and under two busy loops per CPU at normal priority,
// each in `rounds` rounds whose sides take turns at going first, each round printed with its load
// average; the ratios to ffmpeg are each round's own and their median.
//
// Columns: CPU seconds per recorded minute (the program and its children), video frames written,
// dropped, repeated (decoded pictures that show the same source picture as the one before) and
// due, distinct source pictures per second of the file's picture time (the source's frame counter
// read back from every decoded picture of the file; more than the source draws refuses the run),
// the pictures the source itself finished drawing per second while the side ran (a repeat in the
// file where the source drew nothing new is the loaded machine's, not the recording's), capture-to-file latency (median
// and 95th percentile, from the instant the source's picture was complete on the display to the instant the file had
// grown past that picture's last byte), the video's duration less the audio's (signed, so that the track a stop cuts
// short shows), the time from stop to the final status, and peak RSS. The latency is taken where the file grows while
// recording (the hybrid layout and ffmpeg, both fragmented at every key frame); the split layout writes its file after
// stop. A run that did not produce a valid file, or whose file shows no moving picture, prints no figures.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_process.hpp"
#include "bench/compare.hpp"
#include "bench/frame_counter.hpp"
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
  std::uint64_t written = 0, dropped = 0, due = 0, repeated = 0;
  double distinct_fps = 0, latency_p50_ms = -1, latency_p95_ms = -1;
  // Pictures the source itself finished drawing per second while the side ran: on a loaded machine
  // it misses some, and a file can show no more distinct pictures than were drawn.
  double drawn_fps = 0;
  double av_gap = 0, stop_secs = 0;
  long rss_mb = 0;
};

// The sizes a file grows through while it is written, with when each was first seen. It polls in
// this process: an in-process side takes its CPU (cpu_seconds) out of its own figure.
class FileWatch {
 public:
  explicit FileWatch(fs::path file) : file_(std::move(file)) {
    thread_ = std::thread([this] {
      std::uintmax_t last = 0;
      while (!stop_.load()) {
        std::error_code ec;
        const auto n = fs::file_size(file_, ec);
        if (!ec && n > last) {
          last = n;
          std::lock_guard lk(mu_);
          growth_.push_back({Clock::now(), n});
        }
        std::this_thread::sleep_for(2ms);
      }
      cpu_.store(bench::thread_cpu_seconds());
    });
  }
  ~FileWatch() { finish(); }
  void finish() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  // The watching thread's CPU seconds, once finished.
  double cpu_seconds() const { return cpu_.load(); }
  // When the file first held at least `bytes` bytes.
  std::optional<Clock::time_point> reached(std::uintmax_t bytes) const {
    std::lock_guard lk(mu_);
    auto it = std::lower_bound(growth_.begin(), growth_.end(), bytes,
                               [](const auto& g, std::uintmax_t b) { return g.second < b; });
    if (it == growth_.end()) return std::nullopt;
    return it->first;
  }

 private:
  fs::path file_;
  mutable std::mutex mu_;
  std::vector<std::pair<Clock::time_point, std::uintmax_t>> growth_;
  std::atomic<bool> stop_{false};
  std::atomic<double> cpu_{0};
  std::thread thread_;
};

using bench::Stamps;

double drawn_per_second(const Stamps& stamps, Clock::time_point from, double seconds) {
  const auto to = from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  return seconds > 0 ? static_cast<double>(bench::drawn_between(stamps, from, to)) / seconds : 0;
}

std::string slurp(const std::vector<std::string>& args, bool& ok) {
  auto r = process::run({.program = args[0], .args = {args.begin() + 1, args.end()}}, 600s, std::size_t{1} << 34);
  ok = r && !r->timed_out && r->exit_code == 0;
  return r ? r->out : std::string();
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

// Delivered distinct pictures per second and, given the file's growth, capture-to-file latency.
// False, with the reason, when the file does not show a moving picture or cannot be matched to it.
bool delivery(Figures& f, const fs::path& file, const Config& c, double active, const Stamps& stamps,
              const FileWatch* watch) {
  (void)active;
  const auto counters = bench::read_counters(file, c.width, c.height);
  if (!counters) {
    f.why = "the picture does not decode";
    return false;
  }
  const auto counts = bench::count_pictures(*counters);
  const std::map<std::uint16_t, int> distinct = [&] {
    std::map<std::uint16_t, int> m;
    for (auto v : *counters) ++m[v];
    return m;
  }();
  if (distinct.size() < 2) {
    f.why = "no moving picture in the file";
    return false;
  }
  f.distinct_fps = bench::distinct_per_second(counts, c.fps);
  f.repeated = counts.repeated;
  if (f.distinct_fps > c.fps * 1.01) {
    f.why = fmt::format("{:.1f} distinct pictures per second from a {} fps source: the file is not what was recorded",
                        f.distinct_fps, c.fps);
    return false;
  }
  if (!watch) return true;
  // Packets in file order; without B-frames that is also the order of the decoded pictures.
  bool ok = false;
  const std::string packets = slurp({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                     "packet=pos,size", "-of", "csv=p=0", file.string()},
                                    ok);
  std::vector<std::uintmax_t> ends;
  for (std::size_t at = 0; ok && at < packets.size();) {
    const auto eol = packets.find('\n', at);
    unsigned long long pos = 0, size = 0;
    if (std::sscanf(packets.c_str() + at, "%llu,%llu", &pos, &size) == 2) ends.push_back(pos + size);
    at = eol == std::string::npos ? packets.size() : eol + 1;
  }
  if (!ok || ends.size() != counters->size()) {
    f.why = fmt::format("{} packets for {} pictures", ends.size(), counters->size());
    return false;
  }
  std::vector<double> ms;
  std::map<std::uint16_t, bool> seen;
  for (std::size_t i = 0; i < ends.size(); ++i) {
    if (seen[(*counters)[i]]) continue;  // a repeated picture reached the file with its first copy
    seen[(*counters)[i]] = true;
    const auto in_file = watch->reached(ends[i]);
    const auto drawn = stamps.find((*counters)[i]);
    if (!in_file || drawn == stamps.end()) continue;
    // The latest drawing of that counter before the file held it.
    std::optional<Clock::time_point> at;
    for (auto t : drawn->second)
      if (t <= *in_file) at = t;
    if (at) ms.push_back(std::chrono::duration<double, std::milli>(*in_file - *at).count());
  }
  if (ms.size() < distinct.size() / 2) {
    f.why = fmt::format("only {} of {} pictures matched to the source", ms.size(), distinct.size());
    return false;
  }
  f.latency_p50_ms = percentile(ms, 0.5);
  f.latency_p95_ms = percentile(ms, 0.95);
  return true;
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
  if (std::sscanf(v.c_str(), "%lf,%llu", &vd, &n) != 2 && std::sscanf(v.c_str(), "%llu,%lf", &n, &vd) != 2)
    return false;
  frames = n;
  gap = vd - std::atof(a.c_str());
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

Figures engine(const Config& c, double seconds, const fs::path& dir, bool hybrid, const fs::path& stamps) {
  use_cpu_transform(hybrid);
  Figures f;
  const double cpu0 = bench::cpu_seconds(RUSAGE_SELF) + bench::cpu_seconds(RUSAGE_CHILDREN);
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
  job.capture_target.value = media::capture::self_capture::OwnDisplaySource{0};
  job.encoder = media::encode::EncoderCandidate{&media::encode::software_row(media::encode::VideoCodec::H264),
                                                media::encode::VideoCodec::H264};
  job.shared = shared;
  job.width = c.width;
  job.height = c.height;
  job.fps = c.fps;
  std::error_code ec;
  fs::remove(job.output_path, ec);
  std::optional<FileWatch> watch;
  if (hybrid) watch.emplace(job.output_path);
  bench::PeakTreeRss memory;
  session::set_phase(*shared, RecorderPhase::recording);
  std::thread t([job = std::move(job)]() mutable { session::start(std::move(job)); });
  while (shared->frames_pushed.load() == 0 && shared->phase.get() == RecorderPhase::recording)
    std::this_thread::sleep_for(10ms);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double active = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto stop_at = Clock::now();
  cmd_tx.send(SessionCommand::stop);
  auto st = st_rx.wait_for(300s);
  f.stop_secs = std::chrono::duration<double>(Clock::now() - stop_at).count();
  t.join();
  const long peak_kb = memory.stop();
  if (watch) watch->finish();
  // Taken before the file is probed and decoded below (those children are the bench's reading,
  // not the engine's work), less the bench's own sampler and watcher threads, which ffmpeg's
  // figure never holds either.
  const double cpu = bench::cpu_seconds(RUSAGE_SELF) + bench::cpu_seconds(RUSAGE_CHILDREN) - cpu0 -
                     memory.sampler_cpu_seconds() - (watch ? watch->cpu_seconds() : 0.0);
  // A recording that ended with a warning (its own decode check among them) is no run to measure.
  if (!st || st->phase != RecorderPhase::idle || !st->output_path || st->error) {
    f.why = st ? st->error.value_or("phase " + std::string(phase_text(st->phase))) : "no final status";
    return f;
  }
  std::uint64_t frames = 0;
  if (!read_file_figures(*st->output_path, frames, f.av_gap)) return {false, "the file has no picture and sound"};
  f.written = frames;
  f.dropped = st->frames_dropped;
  f.due = static_cast<std::uint64_t>(active * c.fps);
  const auto drawn = bench::read_stamps(stamps);
  f.drawn_fps = drawn_per_second(drawn, t0, active);
  if (!delivery(f, *st->output_path, c, active, drawn, watch ? &*watch : nullptr)) return f;
  f.cpu_per_min = cpu / (active / 60.0);
  // The engine runs in this process: its memory is this process's and the helpers it started.
  f.rss_mb = peak_kb / 1024;
  f.ok = true;
  return f;
}

Figures reference(const Config& c, double seconds, const fs::path& dir, const std::string& display,
                  const fs::path& stamps) {
  Figures f;
  const fs::path out = dir / "reference.mp4";
  std::error_code ec;
  fs::remove(out, ec);
  FileWatch watch(out);
  const std::string rate = std::to_string(c.mbps * 1'000'000);
  process::Spec s{.program = "ffmpeg",
                  .args = {"-hide_banner",
                           "-loglevel",
                           "error",
                           "-thread_queue_size",
                           "1024",
                           "-f",
                           "x11grab",
                           "-framerate",
                           std::to_string(c.fps),
                           "-video_size",
                           fmt::format("{}x{}", c.width, c.height),
                           "-i",
                           display,
                           "-thread_queue_size",
                           "1024",
                           "-f",
                           "pulse",
                           "-i",
                           "game.monitor",
                           "-thread_queue_size",
                           "1024",
                           "-f",
                           "pulse",
                           "-i",
                           "micsrc",
                           "-map",
                           "0:v",
                           "-map",
                           "1:a",
                           "-map",
                           "2:a",
                           "-c:v",
                           "libx264",
                           "-preset",
                           "superfast",
                           "-sc_threshold",
                           "0",
                           "-pix_fmt",
                           "yuv420p",
                           "-b:v",
                           rate,
                           "-minrate",
                           rate,
                           "-maxrate",
                           rate,
                           "-bufsize",
                           std::to_string(2 * c.mbps * 1'000'000),
                           "-g",
                           std::to_string(2 * c.fps),
                           "-bf",
                           "0",
                           "-c:a",
                           "aac",
                           "-b:a",
                           "192k",
                           "-movflags",
                           "+frag_keyframe+empty_moov+default_base_moof",
                           "-y",
                           out.string()}};
  s.pipe_stdout = s.pipe_stderr = false;
  auto child = process::spawn(s);
  if (!child) return {false, child.error()};
  // Sampled like the engine's column: ffmpeg's own resident memory over the run.
  bench::PeakTreeRss memory(child->pid());
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double active = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto stop_at = Clock::now();
  const long peak_kb = memory.stop();
  (void)child->write_stdin(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("q"), 1));
  const int pid = child->pid();
  child->close_stdin();
  rusage ru{};
  int status = 0;
  bool reaped = false;
  // Reaped here so its CPU time is its own.
  const auto deadline = Clock::now() + 120s;
  while (!(reaped = ::wait4(pid, &status, WNOHANG, &ru) == pid) && Clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  if (reaped) child->detach();
  else child->kill();
  f.stop_secs = std::chrono::duration<double>(Clock::now() - stop_at).count();
  watch.finish();
  if (!reaped || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {false, "ffmpeg did not end well"};
  std::uint64_t frames = 0;
  if (!read_file_figures(out, frames, f.av_gap)) return {false, "the file has no picture and sound"};
  f.written = frames;
  f.due = static_cast<std::uint64_t>(active * c.fps);
  f.dropped = f.due > frames ? f.due - frames : 0;
  const auto drawn = bench::read_stamps(stamps);
  f.drawn_fps = drawn_per_second(drawn, t0, active);
  if (!delivery(f, out, c, active, drawn, &watch)) return f;
  f.cpu_per_min = bench::cpu_seconds(ru) / (active / 60.0);
  f.rss_mb = peak_kb / 1024;
  f.ok = true;
  return f;
}

void print(const char* name, const Figures& f) {
  if (!f.ok) {
    std::printf("  %-34s failed: %s\n", name, f.why.c_str());
    return;
  }
  const auto ms = [](double v) { return v < 0 ? std::string("-") : fmt::format("{:.0f}", v); };
  std::printf("  %-34s %10.1f %8llu %8llu %8llu %8llu %9.1f %8.1f %9s %9s %+10.0f %10.2f %8ld\n", name, f.cpu_per_min,
              static_cast<unsigned long long>(f.written), static_cast<unsigned long long>(f.dropped),
              static_cast<unsigned long long>(f.repeated), static_cast<unsigned long long>(f.due), f.distinct_fps,
              f.drawn_fps, ms(f.latency_p50_ms).c_str(), ms(f.latency_p95_ms).c_str(), f.av_gap * 1000, f.stop_secs,
              f.rss_mb);
}

// CPU per distinct picture beside ffmpeg's, and the plain CPU ratio only where both delivered
// distinct pictures at rates within 10 % of each other: a reference that falls behind under load
// does less work and must not look cheaper for it.
struct Ratios {
  std::optional<double> per_frame, cpu;
};
Ratios compare(const char* name, const Figures& ours, const Figures& ref) {
  if (!ours.ok || !ref.ok) return {};
  const auto percent = [](const Figures& f) { return f.cpu_per_min / 60.0 * 100.0; };
  const auto ms = [&](const Figures& f) { return bench::cpu_ms_per_frame(percent(f), f.distinct_fps); };
  const auto per_frame = bench::per_frame_ratio(percent(ours), ours.distinct_fps, percent(ref), ref.distinct_fps);
  const auto ratio = bench::cpu_ratio(percent(ours), ours.distinct_fps, percent(ref), ref.distinct_fps);
  std::printf("    %-8s CPU ms per distinct picture %s (ffmpeg %s, ratio %s); CPU / ffmpeg's %s\n", name,
              ms(ours) ? fmt::format("{:.1f}", *ms(ours)).c_str() : "-",
              ms(ref) ? fmt::format("{:.1f}", *ms(ref)).c_str() : "-",
              per_frame ? fmt::format("{:.2f}", *per_frame).c_str() : "-",
              ratio ? fmt::format("{:.2f}", *ratio).c_str() : "refused: unequal work");
  return {per_frame, ratio};
}

std::string figure(const std::optional<double>& v) { return v ? fmt::format("{:.2f}", *v) : "-"; }

// The rounds' own ratios of one layout, and their median.
void summary(const char* name, const std::vector<Ratios>& rounds) {
  std::vector<std::optional<double>> per_frame, cpu;
  std::string each;
  for (const auto& r : rounds) {
    per_frame.push_back(r.per_frame);
    cpu.push_back(r.cpu);
    each += fmt::format("{}{}/{}", each.empty() ? "" : ", ", figure(r.per_frame), figure(r.cpu));
  }
  std::printf("    %-8s median of %zu rounds: CPU per distinct picture / ffmpeg's %s, CPU / ffmpeg's %s (rounds: %s)\n",
              name, rounds.size(), figure(bench::median_of_rounds(per_frame)).c_str(),
              figure(bench::median_of_rounds(cpu)).c_str(), each.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  bench::end_children_on_signal();
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  const int only_height = argc > 3 ? std::atoi(argv[3]) : 0;
  const int only_load = argc > 4 ? std::atoi(argv[4]) : -1;
  testing::TempDir dir;
  const Config configs[] = {{1920, 1080, 60, 20}, {1280, 720, 30, 8}};
  bench::private_folders(dir.path());
  ::setenv("VARO_SHARE_CAPTURE_EXE", LUMO_CAPTURE_EXE, 1);
  auto pulse = bench::start_sound({"module-null-sink sink_name=game", "module-sine sink=game frequency=880",
                                   "module-sine-source source_name=micsrc frequency=440"});

  std::printf("%-36s %10s %8s %8s %8s %8s %9s %8s %9s %9s %10s %10s %8s\n", "", "CPU s/min", "written", "dropped",
              "repeated", "due", "distinct/s", "drawn/s", "lat p50ms", "lat p95ms", "pic-snd ms", "stop→end s",
              "RSS MB");
  std::printf(
      "(RSS: each column's own peak, sampled alike: this process and the helpers it started for the engine, "
      "ffmpeg and its children for ffmpeg; display, sound server and source in neither)\n");
  for (const auto& c : configs) {
    if (only_height != 0 && static_cast<int>(c.height) != only_height) continue;
    auto x = bench::start_display(c.width, c.height);
    const std::string display = std::getenv("DISPLAY");
    const fs::path stamps = dir.path() / "stamps.bin";
    auto source =
        quiet({.program = BENCH_SOURCE_EXE,
               .args = {std::to_string(c.width), std::to_string(c.height), std::to_string(c.fps), stamps.string()}});
    bench::raise_source(x.pid(), source.pid());
    std::this_thread::sleep_for(1s);
    for (const int per_cpu : bench::kLoadRounds) {
      if (only_load >= 0 && per_cpu != only_load) continue;
      const auto load = bench::start_round_load(per_cpu);
      std::vector<Ratios> hybrid_rounds, split_rounds;
      for (int r = 0; r < rounds; ++r) {
        std::printf("%ux%u@%u %u Mbps, %.0f s, round %d of %d, %s\n", c.width, c.height, c.fps, c.mbps, seconds, r + 1,
                    rounds, bench::round_label(per_cpu).c_str());
        // The sides take turns at going first, round by round (and the loaded rounds start the
        // other way round), so that a load that drifts over the run weighs on both alike.
        const bool ffmpeg_first = (r + (per_cpu ? 1 : 0)) % 2 == 1;
        Figures hybrid, split, ref;
        auto run_ours = [&] {
          hybrid = engine(c, seconds, dir.path(), true, stamps);
          split = engine(c, seconds, dir.path(), false, stamps);
        };
        if (ffmpeg_first) ref = reference(c, seconds, dir.path(), display, stamps);
        run_ours();
        if (!ffmpeg_first) ref = reference(c, seconds, dir.path(), display, stamps);
        print("engine hybrid (x264 + TS, copy)", hybrid);
        print("recording engine (split, libx264)", split);
        print("ffmpeg x11grab + pulse (libx264)", ref);
        hybrid_rounds.push_back(compare("hybrid", hybrid, ref));
        split_rounds.push_back(compare("split", split, ref));
      }
      std::printf("  %ux%u@%u, %s: per-round ratios (per distinct picture / plain CPU)\n", c.width, c.height, c.fps,
                  per_cpu ? "two busy loops per CPU" : "no added load");
      summary("hybrid", hybrid_rounds);
      summary("split", split_rounds);
    }
    source.kill();
    x.kill();
  }
  pulse.kill();
  return 0;
}
