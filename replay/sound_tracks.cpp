#include "replay/sound_tracks.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "media/audio_tracks.hpp"

namespace varo::replay::session {

using namespace std::chrono_literals;

void log_audio_stats(const AudioTrackStats& s, Clock::time_point& last, const char* label) {
  if (Clock::now() - last < 30s) return;
  last = Clock::now();
  const std::uint64_t total = std::max<std::uint64_t>(s.blocks_written.load(), 1);
  const double share = static_cast<double>(s.silent_blocks.load()) / static_cast<double>(total) * 100.0;
  std::string line = fmt::format("[{}] 积压峰值 {} 块（滞后 {:.0f}ms）· 追赶丢弃 {} 块 · 补静音 {}/{}（{:.1f}%）",
                                 label, s.peak_backlog.load(), static_cast<double>(s.peak_backlog.load()) * 20.0,
                                 s.catchup_dropped.load(), s.silent_blocks.load(), total, share);
  if (share >= 20 && !s.device_missing.load())
    line = fmt::format("{}；未投递不等于断流；若应有声音，请结合侧车退出日志与播放设备排查", line);
  log("info", line);
}

void log_audio_summary(const AudioTrackStats& s, const char* label) {
  const std::uint64_t total = std::max<std::uint64_t>(s.blocks_written.load(), 1);
  const double share = static_cast<double>(s.silent_blocks.load()) / static_cast<double>(total) * 100.0;
  log("info", fmt::format("[{}] 会话音频汇总：积压峰值 {} 块（{:.0f}ms）· 追赶丢弃 {} 块 · 补静音 {}/{}（{:.1f}%）",
                          label, s.peak_backlog.load(), static_cast<double>(s.peak_backlog.load()) * 20.0,
                          s.catchup_dropped.load(), s.silent_blocks.load(), total, share));
}

namespace {

// How long an exited helper's standard error is waited for to reach its end.
constexpr auto kTailGrace = 500ms;

// The track's blocks on their way into the pipe of the writer they belong to. A pipe that does not
// take a block within its wait (an encoder held up by a loaded machine) only delays it: the backlog
// keeps it, and the sound after it, until the pipe takes them. When a step down has moved the slot
// to the next writer's pipe, what the writer before still has to read goes to its own pipe first.
class TrackOutput {
 public:
  TrackOutput(const char* label, AudioTrackStats& stats)
      : backlog_("replay", label, {&stats.write_failures, nullptr}) {}

  void add(const audio_pipe::AudioPipe& pipe, PipeSlot& slot, media::audio_tracks::Block block) {
    if (!bound_ || bound_.path() != pipe.path()) {
      if (bound_) backlog_.drain(bound_);
      bound_ = pipe;
    }
    for (auto owed = slot.take_owed_silence(); owed > 0; --owed)
      backlog_.add(media::audio_tracks::Block(audio_pipe::kBlockBytes, 0));
    backlog_.add(std::move(block));
  }
  // False while the pipe holds its blocks back.
  bool write_some() { return !bound_ || backlog_.write_some(bound_); }
  std::size_t waiting() const { return backlog_.size(); }

 private:
  media::audio_tracks::Backlog backlog_;
  audio_pipe::AudioPipe bound_;
};

// The helper's records into the pacer; a helper that has exited is said and let go once what it
// wrote to its standard error has been read (within a bound): read before that, the tail lacks the
// line that names a missing device, and the track's note would call it a delivery fault.
void take_helper_records(const char* label, TrackArgs& args, media::audio_tracks::PacedAudioQueue& queue,
                         std::optional<Clock::time_point>& exited_at) {
  const bool game = std::string_view(label) == "游戏声音";
  AudioTrackStats& stats = *args.stats;
  bool waiting = false;
  for (;;) {
    auto r = media::capture::try_recv_record(args.run->records());
    if (r.status != media::capture::RecvStatus::Record) break;
    waiting = true;
    if (r.record.kind == 1 && !r.record.payload.empty()) {
      stats.delivered_blocks.fetch_add(1);
      media::audio_tracks::queue_block(queue, std::move(r.record.payload));
    }
  }
  if (waiting || !args.run->try_wait()) return;
  const auto tail = args.run->stderr_tail();
  if (!exited_at) exited_at = Clock::now();
  if (tail && !tail->ended.load() && Clock::now() - *exited_at < kTailGrace) return;
  if (tail && media::capture::reports_missing_device(*tail)) {
    // Nothing failed: there is no such device, and the save says so instead of a delivery fault.
    stats.device_missing.store(true);
    log("warn",
        fmt::format("{}采集已停止，后续将补静音：{}", game ? "系统声音" : "麦克风", missing_device_text(label)));
  } else {
    auto why = tail ? media::capture::describe_helper_failure(*tail) : std::nullopt;
    const std::string text = why.value_or("采集进程已退出，未提供详细原因");
    log("warn", game ? fmt::format("系统声音采集已停止，后续将补静音：{}", text)
                     : fmt::format("麦克风采集已停止，后续将补静音：{}", text));
  }
  media::capture::stop_helper(*args.run);
  args.run.reset();
}

}  // namespace

void audio_track_loop(const char* label, TrackArgs args) {
  namespace at = media::audio_tracks;
  AudioTrackStats& stats = *args.stats;
  at::PacedAudioQueue queue;
  TrackOutput out(label, stats);
  std::optional<Clock::time_point> exited_at;
  auto last_log = Clock::now();
  while (!args.stop->load()) {
    if (args.run) take_helper_records(label, args, queue, exited_at);
    while (auto block = at::next_block(queue)) {
      // The pipe is taken before the hold is looked at: the slot moves to the next writer's pipe
      // only while the tracks are held, so a block let through goes to the pipe of its own writer.
      const audio_pipe::AudioPipe pipe = args.pipe->get();
      if (args.hold && !args.hold->lets_through(*queue.next_due - at::kBlockPeriod)) continue;
      stats.peak_backlog.store(std::max<std::uint64_t>(stats.peak_backlog.load(), queue.blocks.size()));
      stats.catchup_dropped.store(queue.pace_dropped);
      stats.blocks_written.fetch_add(1);
      if (queue.starved) {
        stats.silent_blocks.fetch_add(1);
        if (stats.silent_run.fetch_add(1) + 1 == 250 && !stats.device_missing.load())
          log("info",
              fmt::format(
                  "{}音频轨连续 {:.0f} 秒没有收到投递（应用正在补静音）。安静时系统环回不投递是正常现象；麦克风请结合设备与采集进程状态排查。若此时实际有声音，再检查默认播放设备、独占占用及虚拟声卡（如 MIXLINE）",
                  label, 5.0));
      } else {
        stats.silent_run.store(0);
      }
      out.add(pipe, *args.pipe, std::move(*block));
    }
    const bool all_written = out.write_some();
    log_audio_stats(stats, last_log, label);
    const auto now = Clock::now();
    auto nap = queue.next_due && *queue.next_due > now ? *queue.next_due - now : Clock::duration(1ms);
    // A pipe that did not take its blocks has already waited for room.
    if (all_written) std::this_thread::sleep_for(std::clamp<Clock::duration>(nap, 1ms, 5ms));
  }
  // The writer's ffmpeg has been ended before the tracks are stopped: what is still held has no
  // reader left, and the buffer it was for is given up.
  if (out.waiting() > 0)
    log("info", fmt::format("[{}] 回放停止时仍有 {} 块声音未写入（缓冲随之丢弃）", label, out.waiting()));
  log_audio_summary(stats, label);
  if (args.run) media::capture::stop_helper(*args.run);
}

std::uint32_t write_silence(const audio_pipe::AudioPipe& pipe, std::uint32_t blocks) {
  const std::vector<std::uint8_t> silence(audio_pipe::kBlockBytes, 0);
  for (; blocks > 0; --blocks)
    if (!audio_pipe::write(pipe, silence).ok()) break;
  return blocks;
}

std::optional<std::uint32_t> connect_pipe(const audio_pipe::AudioPipe& pipe, const char* label,
                                          const TextSlot& capture_error) {
  const auto deadline = Clock::now() + 10s;
  for (;;) {
    if (audio_pipe::try_connect(pipe)) return write_silence(pipe, 3);
    if (capture_error.get() || Clock::now() >= deadline) {
      log("warn", fmt::format("{}音频管道连接超时，该轨将缺失", label));
      audio_pipe::close(pipe);
      return std::nullopt;
    }
  }
}

std::vector<Worker> start_sound(SessionInputs& in, const TextSlot& capture_error, const Flag& audio_stop,
                                const std::shared_ptr<SoundHold>& hold, std::shared_ptr<AudioTrackStats> game_stats,
                                std::shared_ptr<AudioTrackStats> mic_stats, std::vector<ConnectedPipe>& connected) {
  std::optional<media::capture::HelperStream> game_run, mic_run;
  if (auto helper = media::capture::helper_exe_path()) {
    if (auto r = media::capture::start_process_audio(*helper, {false, 0, 0})) game_run.emplace(std::move(*r));
    else log("warn", fmt::format("系统声音采集不可用（该轨缺失）：{}", r.error()));
    if (in.mic_pipe) {
      if (auto r = media::capture::start_microphone(*helper, in.settings.microphoneDevice))
        mic_run.emplace(std::move(*r));
      else log("warn", fmt::format("麦克风采集不可用（该轨缺失）：{}", r.error()));
    }
  }

  // The pipes, game first (ffmpeg opens its inputs in order).
  const auto game_connected = connect_pipe(in.game_pipe, "游戏声音", capture_error);
  const auto mic_connected = in.mic_pipe ? connect_pipe(*in.mic_pipe, "麦克风", capture_error) : std::nullopt;
  if (game_connected)
    connected.push_back(
        {in.game_pipe, "游戏声音", audio_pipe::Track::Game, std::make_shared<PipeSlot>(in.game_pipe, *game_connected)});
  if (mic_connected)
    connected.push_back(
        {*in.mic_pipe, "麦克风", audio_pipe::Track::Mic, std::make_shared<PipeSlot>(*in.mic_pipe, *mic_connected)});

  std::vector<Worker> tracks;
  auto start_track = [&](const char* name, const char* label, std::optional<media::capture::HelperStream>& run,
                         std::shared_ptr<PipeSlot> pipe, std::shared_ptr<AudioTrackStats> stats) {
    auto args = std::make_shared<TrackArgs>();
    args->run = std::move(run);
    run.reset();
    args->stop = audio_stop;
    args->stats = std::move(stats);
    args->pipe = std::move(pipe);
    args->hold = hold;
    Worker w = spawn_worker(name, [label, args] { audio_track_loop(label, std::move(*args)); });
    if (w.thread) tracks.push_back(std::move(w));
  };
  for (const auto& c : connected)
    if (c.track == audio_pipe::Track::Game)
      start_track("varo-replay-audio-game", c.label, game_run, c.slot, game_stats);
    else start_track("varo-replay-audio-mic", c.label, mic_run, c.slot, mic_stats);

  return tracks;
}

}  // namespace varo::replay::session
