// The replay buffer at 1920×1080@60 20 Mbps and 1280×720@30 8 Mbps with a ring of N = 60 seconds
// (and N = 300 at 1080p60), without added load and under two busy loops per CPU at normal
// priority, on a private Xvfb whose full-screen source draws a new picture every frame and a
// private sound server with game sound and a microphone.
//
//   replay_bench [seconds] [rounds] [height] [loops per CPU]
//     (default 60: how long each buffer runs before it is saved; default 3 rounds of each
//      configuration; a height of 1080 or 720 and a load of 0 or 2 run that configuration alone)
//
// Columns: CPU seconds per minute of buffering (this process and the reaped ffmpeg), the segment
// writer's disk write rate, the frame queue's bound in bytes, the dropped-frame ratio, the share of
// saved pictures that repeat the one before and the share that do so where the source had drawn a
// new picture (the buffer's own; the rest had nothing new to show: the source's stamps of
// when it drew each picture tell the two apart), the pictures the source drew per second over the
// saved span, the writer's real-time ratio once its first segment
// closed, the time from the start to the first picture written, the saved file's picture and sound
// durations apart, and the save
// (replay_save_now) beside ffmpeg's concat copy of the same segments into the same format
// (`ffmpeg -f mpegts -i concat:…|… -c copy -movflags +faststart`), both with the buffer running,
// the side that goes first alternating from round to round; each round prints its load, and the
// median of the rounds' save/copy ratios follows. A run whose save or copy is not a file of the
// length N and the run call for, or does not decode cleanly, prints no figures.
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bench/bench_process.hpp"
#include "bench/compare.hpp"
#include "bench/frame_counter.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "core/testing/temp_dir.hpp"
#include "replay/commands.hpp"
#include "replay/segments.hpp"
#include "replay/session.hpp"
#include "replay/settings.hpp"

using namespace varo;
using namespace varo::replay;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// A round that prints why it has no figures gives none.
std::optional<double> none(int) { return std::nullopt; }

double duration_of(const fs::path& file) {
  auto r = process::run({.program = "ffprobe",
                         .args = {"-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", file.string()}},
                        60s);
  return r && !r->out.empty() ? std::atof(r->out.c_str()) : 0.0;
}

// Every stream of the file decoded to its end with nothing for ffmpeg to complain about; otherwise
// its first complaint.
std::optional<std::string> decode_fault(const fs::path& file) {
  auto r = process::run(
      {.program = "ffmpeg",
       .args = {"-hide_banner", "-v", "error", "-nostdin", "-i", file.string(), "-map", "0", "-f", "null", "-"}},
      600s);
  if (!r) return r.error();
  if (r->timed_out) return std::string("decoding timed out");
  if (r->exit_code != 0 || !r->err.empty())
    return fmt::format("exit code {}: {}", r->exit_code, r->err.substr(0, r->err.find('\n')));
  return std::nullopt;
}

// Bytes the segment writer (this process's ffmpeg child) has written so far.
std::uint64_t writer_bytes() {
  for (int pid : process::children_of(::getpid())) {
    if (process::image_name(pid).value_or("") != "ffmpeg") continue;
    std::ifstream io(fmt::format("/proc/{}/io", pid));
    std::string key;
    std::uint64_t v = 0;
    while (io >> key >> v)
      if (key == "wchar:") return v;
  }
  return 0;
}

// The buffer as a save takes it: each writer's list after the ones before it (a step down gives
// the next writer a list of its own), at most a ring of `wrap` segments.
ReplaySegmentList buffer_listing(const fs::path& buffer, std::uint64_t wrap) {
  ReplaySegmentList merged = session::read_segment_list(buffer);
  for (int k = 1; fs::exists(buffer / fmt::format("list-{}.csv", k)); ++k) {
    CarriedSegments carried{merged.segments, 0, wrap, 0, fmt::format("list-{}.csv", k)};
    if (!merged.segments.empty()) {
      carried.first_start = merged.segments.back().end;
      if (auto number = segment_number(merged.segments.back().name)) carried.first_number = (*number + 1) % wrap;
    }
    merged = session::read_segment_list(buffer, carried);
  }
  return merged;
}

// The end of the newest segment the writers have listed, -1 while they list none.
double newest_end(const fs::path& buffer, std::uint64_t wrap) {
  const auto listed = buffer_listing(buffer, wrap);
  return listed.segments.empty() ? -1.0 : listed.segments.back().end;
}

struct Closed {
  Clock::time_point at;  // when it was first seen listed
  double end;            // its media end
};

// The first segment listed whose end lies past `after`, seen within 20 ms of its listing.
std::optional<Closed> closed_after(const fs::path& buffer, std::uint64_t wrap, double after, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    const double end = newest_end(buffer, wrap);
    if (end > after) return Closed{Clock::now(), end};
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

struct Config {
  std::uint32_t width, height, fps, mbps;
};

// The first video stream's duration less the first audio stream's, none when the file lacks one.
// The saved file's picture against its sound: the whole lengths, and each end apart, so that a
// round that misses tells which end of the save lost the sound (game sound a:0, microphone a:1).
struct AvGap {
  double length = 0, start = 0, end = 0, mic_end = 0;
};
std::optional<AvGap> av_gap(const fs::path& file) {
  struct Span {
    double start = 0, duration = 0;
  };
  auto stream = [&](const char* which) -> std::optional<Span> {
    auto r = process::run({.program = "ffprobe",
                           .args = {"-v", "error", "-select_streams", which, "-show_entries",
                                    "stream=start_time,duration", "-of", "csv=p=0", file.string()}},
                          60s);
    if (!r || r->out.empty()) return std::nullopt;
    Span s;
    if (std::sscanf(r->out.c_str(), "%lf,%lf", &s.start, &s.duration) != 2) return std::nullopt;
    return s;
  };
  const auto v = stream("v:0"), a = stream("a:0"), mic = stream("a:1");
  if (!v || !a) return std::nullopt;
  AvGap g{.length = v->duration - a->duration,
          .start = a->start - v->start,
          .end = (v->start + v->duration) - (a->start + a->duration)};
  if (mic) g.mic_end = (v->start + v->duration) - (mic->start + mic->duration);
  return g;
}

// One round; its save/copy ratio, none when it printed no figures.
std::optional<double> run_one(const Config& c, std::uint32_t n, double seconds, const fs::path& work, bool save_first,
                              const fs::path& stamps) {
  // Folders of its own per run: the reference's copied segments never meet an earlier run's files.
  static int runs = 0;
  const int run = ++runs;
  ReplaySettings s;
  s.source = media::DisplaySource{0, "bench"};
  s.seconds = n;
  s.width = c.width;
  s.height = c.height;
  s.fps = c.fps;
  s.bitrateMbps = c.mbps;
  s.allowSoftwareCodec = true;
  s.hotkeySave = "Ctrl+Shift+F12";
  s.saveDir = (work / fmt::format("out-{}", run)).string();
  if (!replay::commands::save_settings(s)) return none(std::printf("N = %u: settings not written\n", n));
  auto state = std::make_shared<ReplayState>();
  const double cpu0 = bench::cpu_seconds(RUSAGE_SELF) + bench::cpu_seconds(RUSAGE_CHILDREN);
  const auto t0 = Clock::now();
  auto started = runtime::block_on(replay::commands::start(state, std::nullopt));
  if (!started) return none(std::printf("N = %u: start failed: %s\n", n, started.error().c_str()));
  // A round that prints no figures stops its buffer too: the next round's would meet it running.
  struct StopAtEnd {
    ReplayState& state;
    bool stopped = false;
    ~StopAtEnd() {
      if (!stopped) replay::commands::stop_session(state);
    }
  } stop_at_end{*state};
  // This session's folder: the highest session number (an earlier session's may still be going).
  fs::path buffer;
  unsigned long best = 0;
  for (auto& e : fs::directory_iterator(*session::temp_folder() / "varo-replay")) {
    const std::string name = e.path().filename().string();
    const unsigned long seq = std::strtoul(name.substr(name.find('-') + 1).c_str(), nullptr, 10);
    if (seq >= best) best = seq, buffer = e.path();
  }
  // The writer's pace is read between two moments a segment had just closed, so that the segment
  // being written weighs the same at both ends and the start-up is not counted as lag: the time
  // from the start to the first picture written is a column of its own.
  const std::uint64_t wrap = session::ring_seconds(n) + 3ull;
  const auto first = closed_after(buffer, wrap, -1.0, 20s);
  if (!first) return none(std::printf("N = %u: no segment within 20 s of the start: no figures\n", n));
  const double startup = std::chrono::duration<double>(first->at - t0).count() - first->end;
  std::this_thread::sleep_until(t0 +
                                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
  const auto last = closed_after(buffer, wrap, newest_end(buffer, wrap), 10s);
  if (!last) return none(std::printf("N = %u: the writer closed no segment for 10 s: no figures\n", n));
  const std::uint64_t written = writer_bytes();
  const double ran = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto before_save = session::status(*state->shared);
  const auto listed = buffer_listing(buffer, wrap);
  // A writer slower than real time falls behind for good: the frames it came to owe between the
  // two moments count as dropped.
  const double wall = std::chrono::duration<double>(last->at - first->at).count();
  const double media = last->end - first->end;
  const double realtime = media / std::max(wall, 1e-3);
  const double late = std::max(0.0, (wall - media) * c.fps);
  const double dropped = static_cast<double>(before_save.dropped_frames) + late;
  const double dropped_percent = dropped / std::max(1.0, ran * c.fps) * 100.0;
  const fs::path ref = work / fmt::format("ref-{}", run);
  fs::create_directories(ref);
  // ffmpeg's concat protocol: the segments' bytes in a row, as the save joins them, remuxed into
  // the save's format. (The concat demuxer re-bases every file on its own first sound packet and
  // gives pictures whose decode times repeat at the joins: its file fails the decoding check.)
  std::string input = "concat:";
  const std::size_t take = std::min<std::size_t>(listed.segments.size(), n);
  for (std::size_t i = listed.segments.size() - take; i < listed.segments.size(); ++i) {
    std::error_code ec;
    fs::copy_file(buffer / listed.segments[i].name, ref / listed.segments[i].name, ec);
    if (!ec) input += (input.size() > 7 ? "|" : "") + (ref / listed.segments[i].name).string();
  }

  // Both run with the buffer running, one after the other; which goes first alternates.
  double peer_cpu = 0, ref_secs = 0, save_secs = 0, ran_to_save = 0;
  Clock::time_point saved_at;
  std::optional<Result<process::Output>> copy;
  SaveReply saved = fail("not run");
  auto run_copy = [&] {
    const double peer_cpu0 = bench::cpu_seconds(RUSAGE_CHILDREN);
    const auto r0 = Clock::now();
    copy = process::run(
        {.program = "ffmpeg",
         .args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "mpegts", "-i", input, "-map", "0", "-c",
                  "copy", "-movflags", "+faststart+use_metadata_tags", "-y", (ref / "ref.mp4").string()}},
        600s);
    ref_secs = std::chrono::duration<double>(Clock::now() - r0).count();
    peer_cpu = bench::cpu_seconds(RUSAGE_CHILDREN) - peer_cpu0;
  };
  // With VARO_BENCH_KEEP naming a folder, the buffer as the save found it is kept there for any
  // round whose picture and sound end over 40 ms apart, with the saved file, for cutting by hand.
  const char* keep = std::getenv("VARO_BENCH_KEEP");
  const fs::path kept = work / fmt::format("kept-{}", run);
  auto run_save = [&] {
    const auto s0 = Clock::now();
    ran_to_save = std::chrono::duration<double>(s0 - t0).count();
    saved = replay::commands::save_now(*state);
    saved_at = Clock::now();
    save_secs = std::chrono::duration<double>(saved_at - s0).count();
    std::error_code ec;
    if (keep) fs::copy(buffer, kept, fs::copy_options::recursive, ec);
  };
  if (save_first) run_save(), run_copy();
  else run_copy(), run_save();
  replay::commands::stop_session(*state);
  stop_at_end.stopped = true;
  std::this_thread::sleep_for(3s);  // the session winds down and ffmpeg is reaped
  const double used = bench::cpu_seconds(RUSAGE_SELF) + bench::cpu_seconds(RUSAGE_CHILDREN) - cpu0 - peer_cpu;

  if (!saved) return none(std::printf("N = %u: save failed: %s\n", n, saved.error().c_str()));
  const std::string path = saved->substr(0, saved->find("（注意："));
  const double got = duration_of(path);
  // What the buffer must hold is set by N and by how long it ran, not by what the writer managed.
  const double expect = std::min(static_cast<double>(n), std::floor(ran_to_save));
  if (got < expect - 2.5 || got > expect + 1.5)
    return none(
        std::printf("N = %u: saved file holds %.1f s where %.0f s were due (writer at %.2f× real time, %zu "
                    "segments buffered): no figures\n",
                    n, got, expect, realtime, take));
  if (auto fault = decode_fault(path))
    return none(std::printf("N = %u: the saved file does not decode cleanly (%s): no figures\n", n, fault->c_str()));
  if (!*copy || (*copy)->exit_code != 0 || duration_of(ref / "ref.mp4") < static_cast<double>(take) - 1.5)
    return none(std::printf("N = %u: the reference copy failed (%s; %.1f s of %zu segments): no figures\n", n,
                            !*copy ? copy->error().c_str() : (*copy)->err.substr(0, (*copy)->err.find('\n')).c_str(),
                            duration_of(ref / "ref.mp4"), take));
  if (auto fault = decode_fault(ref / "ref.mp4"))
    return none(
        std::printf("N = %u: the reference copy does not decode cleanly (%s): no figures\n", n, fault->c_str()));
  // Pictures of the saved file that show the same source picture as the one before: the writer's
  // padding where no new picture had come (the source holds its rate at the writer's priority).
  const auto counters = bench::read_counters(path, c.width, c.height);
  if (!counters) return none(std::printf("N = %u: the saved file's pictures cannot be read back: no figures\n", n));
  const auto counts = bench::count_pictures(*counters);
  if (counts.distinct < 2) return none(std::printf("N = %u: no moving picture in the saved file: no figures\n", n));
  const double repeated_percent = static_cast<double>(counts.repeated) / static_cast<double>(counts.pictures) * 100.0;
  // What the source drew over the saved span tells its misses (a repeat with nothing new to show)
  // from the buffer's (a repeat where a drawn picture is missing from the file).
  const auto split = bench::split_repeats(bench::read_stamps(stamps), *counters, saved_at);
  if (!split)
    return none(std::printf("N = %u: the saved pictures are not among the source's drawings: no figures\n", n));
  const double own_percent = static_cast<double>(split->own) / static_cast<double>(counts.pictures) * 100.0;
  const double drawn_fps = static_cast<double>(split->drawn) / std::max(split->span_seconds, 1e-3);
  const auto gap = av_gap(path);
  if (!gap) return none(std::printf("N = %u: the saved file lacks picture or sound: no figures\n", n));
  if (keep && std::abs(gap->length) > 0.040) {
    std::error_code ec;
    const fs::path to = fs::path(keep) / fmt::format("round-{}", run);
    fs::create_directories(to, ec);
    fs::copy(kept, to / "buffer", fs::copy_options::recursive, ec);
    fs::copy_file(path, to / "saved.mp4", ec);
    std::printf("(buffer and saved file of this round kept in %s)\n", to.string().c_str());
  }
  const std::uint64_t queue_bound =
      session::frame_queue_limit(c.fps, c.width, c.height) * std::uint64_t(c.width) * c.height * 3 / 2;
  const double ratio = save_secs / std::max(ref_secs, 1e-3);
  std::printf(
      "N = %-4u %10.1f %12.1f %14.1f %9.2f%% %9.2f%% %9.2f%% %8.1f %9.2f× %8.2f %+8.0f %11.2f %11.2f %8.2f   (%.1f s "
      "saved, %.0f frames dropped, %zu repeated, %zu of them where the source drew a new picture; sound starts %+.0f ms after the picture, picture ends %+.0f ms after the "
      "game sound, %+.0f ms after the microphone; %s first; load %.1f)\n",
      n, used / ran * 60.0, static_cast<double>(written) / ran / 1e6, static_cast<double>(queue_bound) / 1e6,
      dropped_percent, repeated_percent, own_percent, drawn_fps, realtime, startup, gap->length * 1000.0, save_secs,
      ref_secs, ratio, got, dropped, counts.repeated, split->own, gap->start * 1000.0, gap->end * 1000.0,
      gap->mic_end * 1000.0, save_first ? "save" : "copy", bench::load_average());
  return ratio;
}

}  // namespace

int main(int argc, char** argv) {
  bench::end_children_on_signal();
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const int only_height = argc > 3 ? std::atoi(argv[3]) : 0;
  const int only_load = argc > 4 ? std::atoi(argv[4]) : -1;
  testing::TempDir dir;
  bench::private_folders(dir.path());
  ::setenv("VARO_SHARE_CAPTURE_EXE", LUMO_CAPTURE_EXE, 1);
  auto pulse = bench::start_sound({"module-null-sink sink_name=game", "module-sine sink=game frequency=880",
                                   "module-null-sink sink_name=micsink", "module-sine sink=micsink frequency=440",
                                   "module-remap-source source_name=micsrc master=micsink.monitor"});
  runtime::start();
  std::printf("%-8s %10s %12s %14s %10s %10s %10s %8s %10s %8s %8s %11s %11s %8s\n", "", "CPU s/min", "disk MB/s",
              "queue bound MB", "dropped", "repeated", "buffer's", "drawn/s", "writer", "start s", "pic-snd ms",
              "save s", "ffmpeg s", "ratio");
  std::printf(
      "(dropped: frames the buffer dropped and those the writer owes against real time; repeated: saved "
      "pictures that repeat the one before; buffer's: those of them standing where the source had drawn a new "
      "picture; drawn/s: pictures the source drew per second over the saved span; writer: media time written per wall second once the first "
      "segment closed; start: seconds from the start command to the first picture written; pic-snd: "
      "the saved file's picture duration less its sound's)\n");
  for (const Config c : {Config{1920, 1080, 60, 20}, Config{1280, 720, 30, 8}}) {
    if (only_height != 0 && static_cast<int>(c.height) != only_height) continue;
    auto x = bench::start_display(static_cast<int>(c.width), static_cast<int>(c.height));
    const fs::path stamps = dir.path() / "stamps.bin";
    auto source = bench::quiet(
        {.program = BENCH_SOURCE_EXE,
         .args = {std::to_string(c.width), std::to_string(c.height), std::to_string(c.fps), stamps.string()}});
    bench::raise_source(x.pid(), source.pid());
    std::this_thread::sleep_for(1s);
    for (const int per_cpu : bench::kLoadRounds) {
      if (only_load >= 0 && per_cpu != only_load) continue;
      const auto load = bench::start_round_load(per_cpu);
      std::printf("%ux%u@%u %u Mbps, %.0f s per buffer, %s\n", c.width, c.height, c.fps, c.mbps, seconds,
                  bench::round_label(per_cpu).c_str());
      // The longer ring once, at the largest picture without added load.
      for (std::uint32_t n : {60u, 300u}) {
        if (n != 60 && !(c.fps == 60 && per_cpu == 0)) continue;
        std::vector<std::optional<double>> ratios;
        for (int round = 0; round < rounds; ++round)
          ratios.push_back(run_one(c, n, seconds, dir.path(), round % 2 == 1, stamps));
        const auto counted = std::count_if(ratios.begin(), ratios.end(), [](const auto& r) { return r.has_value(); });
        if (const auto m = bench::median_of_rounds(ratios))
          std::printf("N = %-4u median of the save/copy ratios of %td of %d rounds: %.2f×\n", n, counted, rounds, *m);
        else std::printf("N = %-4u no round gave figures: no median\n", n);
      }
    }
    source.kill();
    x.kill();
  }
  pulse.kill();
  return 0;
}
