// The share's sound path beside ffmpeg doing the same job in the same run. A private PulseAudio
// plays a 440 Hz tone into its "game" sink; for the given seconds (default 60) each side captures
// that sink's sound and encodes it to Opus at 128 kbit/s in 20 ms frames:
//   varo    lumo-capture --capture-audio display → the audio pump (Opus once per block) → 4 viewers
//           (2 taking Opus, 2 taking PCM on their data channels, each with its RTP writer drained)
//   ffmpeg  -f pulse -i game.monitor -c:a libopus -b:a 128k -frame_duration 20 → Ogg
//   share_audio_bench [seconds]
// Columns: Opus blocks per second; CPU seconds per second of sound (this process and its children);
// for varo the audio tick's steadiness from the pump's statistics lines (largest gap between ticks,
// largest pass, passes over 50 ms). A run whose viewers missed or repeated blocks, or whose ffmpeg
// file is short, prints no figures.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "bench/bench_process.hpp"
#include "core/applog.hpp"
#include "core/async.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "core/testing/temp_dir.hpp"
#include "media/tests/private_pulse.hpp"
#include "share/publishing/viewer_audio.hpp"
#include "share/session/audio_pump.hpp"

using namespace varo;
using namespace varo::share;
using namespace std::chrono_literals;

namespace {

double cpu_now() { return bench::cpu_seconds(RUSAGE_SELF) + bench::cpu_seconds(RUSAGE_CHILDREN); }

// CPU seconds a running process has used so far (utime and stime of /proc/<pid>/stat).
double process_cpu(std::uint32_t pid) {
  const auto stat = varo::testing::read_file(fmt::format("/proc/{}/stat", pid));
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(stat.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; in >> field; ++i) {
    if (i == 14) utime = std::atof(field.c_str());
    if (i == 15) {
      stime = std::atof(field.c_str());
      break;
    }
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

class Counting final : public ViewerDataChannel {
 public:
  runtime::Task<Status> send(Bytes message) override {
    std::lock_guard lk(mu_);
    ++frames;
    if (message->size() > 3 && (*message)[0] == 0x02 && message->size() != 3840) {
      const auto seq = static_cast<std::uint16_t>(((*message)[1] << 8) | (*message)[2]);
      if (!seqs.insert(seq).second) ++repeats;
    }
    co_return Status{};
  }
  void close() override {}
  std::mutex mu_;
  std::uint64_t frames = 0, repeats = 0;
  std::set<std::uint16_t> seqs;
};

struct Figures {
  double blocks_per_s = 0, cpu_per_s = 0;
  std::string tick;
};

std::optional<Figures> run_varo(int seconds, std::string& why) {
  auto st = std::make_shared<SharePublisherState>(SharePublisherState::Init{});
  std::vector<std::shared_ptr<Counting>> sinks;
  std::vector<async::Receiver<rtp::Packet>> writers;
  for (std::uint64_t id = 1; id <= 4; ++id) {
    auto v = std::make_shared<ShareViewer>();
    v->id = id;
    v->opus = id <= 2;
    auto [tx, rx] = async::make_channel<rtp::Packet>(kAudioWriterCapacity);
    st->audio_writers.with([&](auto& m) { m[id] = tx; });
    writers.push_back(std::move(rx));
    st->viewers.with([&](auto& m) { m[id] = v; });
    sinks.push_back(std::make_shared<Counting>());
    publisher::on_viewer_data_channel(st, id, sinks.back());
  }
  std::atomic<bool> draining{true};
  std::thread drain([&] {
    while (draining) {
      for (auto& w : writers) {
        std::optional<rtp::Packet> b;
        while (w.try_recv(b) == async::TryRecv::Value) b.reset();
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  auto game = media::capture::start_process_audio(LUMO_CAPTURE, media::capture::AudioTarget{});
  if (!game) {
    why = game.error();
    draining = false;
    drain.join();
    return std::nullopt;
  }
  const std::uint32_t helper_pid = game->pid();
  auto records = std::make_shared<SessionRecords>();
  auto [tx, rx] = async::make_channel<AudioPumpCommand>();
  VideoCaptureConfig target;
  target.audio = true;
  AudioPumpStart start{std::move(*game), std::nullopt, target, LUMO_CAPTURE, std::nullopt, false,
                       std::move(rx),    records,      st,     nullptr};
  auto task = async::TaskHandle::spawn(audio_pump(std::move(start)));
  // The figures count from the first block on, past the helper's start.
  auto chunks = [&] { return records->audio_stats.get().value_or(AudioStats{}).chunks; };
  for (int i = 0; i < 500 && chunks() == 0; ++i) std::this_thread::sleep_for(10ms);
  const auto first = chunks();
  // This process (pump, encoder, viewers) and the capture helper, over the same window.
  const double cpu_first = bench::cpu_seconds(RUSAGE_SELF) + process_cpu(helper_pid);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto streamed = chunks() - first;
  const double cpu_streamed = bench::cpu_seconds(RUSAGE_SELF) + process_cpu(helper_pid) - cpu_first;
  tx.reset();
  (void)runtime::block_on(task.join_for(10s));
  draining = false;
  drain.join();
  runtime::block_on(publisher::close_all_viewers(st));

  const auto blocks = records->audio_stats.get().value_or(AudioStats{}).chunks;
  for (auto& s : sinks) {
    std::lock_guard lk(s->mu_);
    if (s->repeats != 0) why = fmt::format("a viewer got {} blocks twice", s->repeats);
    if (s->frames + 5 < blocks) why = fmt::format("a viewer got {} of {} blocks", s->frames, blocks);
  }
  if (streamed < static_cast<std::uint64_t>(seconds) * 45)
    why = fmt::format("only {} blocks in {} s", streamed, seconds);
  if (!why.empty()) return std::nullopt;

  // The tick figures of every statistics line of the run.
  applog::flush_writer(applog::Queue::File, 2s);
  const auto log = varo::testing::read_file(*applog::logs_dir() / applog::kMainFile);
  const std::regex line("tick 超摆 最大 ([0-9.]+)ms 超 50ms (\\d+) · 体耗 最大 ([0-9.]+)ms 超 50ms (\\d+)");
  double max_gap = 0, max_pass = 0;
  long late = 0, slow = 0;
  for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
    max_gap = std::max(max_gap, std::stod((*it)[1]));
    late += std::stol((*it)[2]);
    max_pass = std::max(max_pass, std::stod((*it)[3]));
    slow += std::stol((*it)[4]);
  }
  return Figures{static_cast<double>(streamed) / seconds, cpu_streamed / seconds,
                 fmt::format("tick gap max {:.1f} ms, late ticks {}, pass max {:.1f} ms, slow passes {}", max_gap, late,
                             max_pass, slow)};
}

std::optional<Figures> run_ffmpeg(int seconds, const std::filesystem::path& dir, std::string& why) {
  const auto out = (dir / "ffmpeg.ogg").string();
  process::Spec spec;
  spec.program = "ffmpeg";
  spec.args = {"-hide_banner",
               "-loglevel",
               "error",
               "-y",
               "-f",
               "pulse",
               "-sample_rate",
               "48000",
               "-channels",
               "2",
               "-i",
               "game.monitor",
               "-t",
               std::to_string(seconds),
               "-c:a",
               "libopus",
               "-b:a",
               "128k",
               "-frame_duration",
               "20",
               "-application",
               "audio",
               out};
  const double cpu0 = cpu_now();
  auto r = process::run(spec, std::chrono::seconds(seconds + 30));
  const double cpu = cpu_now() - cpu0;
  if (!r || r->exit_code != 0) {
    why = r ? r->err : r.error();
    return std::nullopt;
  }
  process::Spec probe;
  probe.program = "ffprobe";
  probe.args = {
      "-v",      "error", "-count_packets", "-select_streams", "a:0", "-show_entries", "stream=nb_read_packets", "-of",
      "csv=p=0", out};
  auto p = process::run(probe, 30s);
  const long packets = p && p->exit_code == 0 ? std::atol(p->out.c_str()) : 0;
  if (packets < seconds * 45) {
    why = fmt::format("ffmpeg wrote {} packets in {} s", packets, seconds);
    return std::nullopt;
  }
  return Figures{static_cast<double>(packets) / seconds, cpu / seconds, "-"};
}

}  // namespace

int main(int argc, char** argv) {
  varo::bench::end_children_on_signal();
  const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;
  varo::testing::TempDir dir;
  varo::bench::remove_on_signal(dir.path());
  // The sound server's own folder goes inside this one, which an end by a signal removes too.
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  ::setenv("LOCALAPPDATA", (dir / "local").c_str(), 1);
  ::setenv("APPDATA", (dir / "roaming").c_str(), 1);
  runtime::start(4, 4);
  media::testsupport::PrivatePulse pulse;
  if (!pulse.up() || !pulse.load_sink("game") || !pulse.pactl({"set-default-sink", "game"}) ||
      !pulse.play(440, "game")) {
    std::fprintf(stderr, "the private sound server did not come up\n");
    return 1;
  }
  std::string why;
  auto varo_figures = run_varo(seconds, why);
  if (!varo_figures) {
    std::fprintf(stderr, "varo run failed: %s\n", why.c_str());
    return 1;
  }
  auto ffmpeg_figures = run_ffmpeg(seconds, dir.path(), why);
  if (!ffmpeg_figures) {
    std::fprintf(stderr, "ffmpeg run failed: %s\n", why.c_str());
    return 1;
  }
  std::printf("%-8s %12s %12s  %s\n", "", "blocks/s", "cpu s/s", "audio tick");
  for (const auto& [name, f] : {std::pair{"varo", *varo_figures}, std::pair{"ffmpeg", *ffmpeg_figures}})
    std::printf("%-8s %12.2f %12.4f  %s\n", name, f.blocks_per_s, f.cpu_per_s, f.tick.c_str());
  return 0;
}
