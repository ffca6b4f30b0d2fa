#include "replay/step_down.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/ignore.hpp"
#include "media/encode/children.hpp"
#include "platform/process_control.hpp"
#include "replay/segment_writer.hpp"
#include "replay/session_common.hpp"

namespace varo::replay::session {

using namespace std::chrono_literals;
namespace pc = platform::process_control;
namespace {

// The longest a replaced encoder that keeps working is waited for. The session serves no command
// meanwhile: with its kill and last wait it stays within the 15 s a stop waits for its answer.
constexpr auto kOldEncoderBound = std::chrono::seconds(10);

// How long before its end the replaced writer is told where it ends: the next writer's ffmpeg
// starts up meanwhile, so that its start-up is no gap in the buffer.
constexpr double kHandoverLeadSeconds = 0.5;

// The next writer's own sound pipes, one for each track the current writer has: the current one's
// ffmpeg reads its own to their end while the next one's opens them.
Result<std::vector<audio_pipe::AudioPipe>> next_pipes(const Handover& h, std::size_t generation) {
  std::vector<audio_pipe::AudioPipe> made;
  for (const auto& p : h.pipes) {
    auto pipe = audio_pipe::create(fmt::format("{}-{}", audio_pipe::pipe_name(h.in.pipe_number, p.track), generation));
    if (!pipe) {
      for (const auto& m : made) audio_pipe::close(m);
      return fail(pipe.error());
    }
    made.push_back(*pipe);
  }
  return made;
}

// Closes the replaced writer's sound pipes and waits for its encoder to end. An encoder far
// behind takes a while to work off what it holds (a stall's pictures and their sound), longer on a
// busy machine: ended early, its last segments go unlisted and a save loses them, the join's sound
// with them. A patient wait lasts as long as it keeps working (its CPU time grows from one look to
// the next), up to a bound; one that does nothing for 2 s is ended.
void close_replaced(Writing& old, const std::vector<audio_pipe::AudioPipe>& old_pipes, bool patient) {
  for (const auto& p : old_pipes) audio_pipe::close(p);
  const auto worked = [&] { return pc::process_cpu_time(old.pid).value_or(0); };
  const auto waited_from = Clock::now();
  bool exited = false;
  for (std::uint64_t before = worked();;) {
    if ((exited = old.encoder.process().wait_for(2s).has_value())) break;
    const std::uint64_t now = worked();
    if (!patient || now <= before || Clock::now() - waited_from >= kOldEncoderBound) break;
    before = now;
  }
  if (!exited) {
    log("warn", "分段编码收尾停滞或超时，已强制结束（最后一片可能不完整）");
    media::encode::children::kill_process_tree(old.pid);
    ignore_failure(
        old.encoder.process().wait_for(2s), "replay",
        "its tree was just killed; the encoder's tail is logged next and a leftover is reaped with the process");
  }
  log_encoder_tail(old.encoder);
}

std::unexpected<std::string> step_failed(const std::string& why) {
  return fail(fmt::format("编码跟不上，换用更快的设置时失败：{}", why));
}

// A step down while it runs: the next writer and its sound pipes, and the writer it replaces.
struct Stepping {
  Handover& h;
  Writing& old;
  const media::encode::pace::Next& next;
  std::size_t generation = h.ticks.steps.size() + 1;
  std::uint64_t wrap = h.n + 3ull;
  std::uint32_t old_fps = std::max<std::uint32_t>(old.setup.pace.fps, 1);
  std::vector<audio_pipe::AudioPipe> pipes;  // the next writer's
  // The current writer's sound pipes close once its ffmpeg is to read no more: their end is its end.
  std::vector<audio_pipe::AudioPipe> old_pipes;
  bool old_closed = false;
  std::optional<Writing> fresh;

  void close_next_pipes() {
    for (const auto& p : pipes) audio_pipe::close(p);
  }
  Result<Writing> spawn_at(RingPosition at) {
    WriterSetup setup{next.settings, at.number, at.seconds, {}, fmt::format("list-{}.csv", generation)};
    for (const auto& p : pipes) setup.audio_inputs.push_back(p.path().string());
    return spawn_writing(h.in, h.size, h.n, std::move(setup));
  }
  // Patient once the next writer is fed: until then the buffer itself waits on the old one.
  void close_old(bool patient) {
    close_replaced(old, old_pipes, patient);
    old_closed = true;
  }
  std::unexpected<std::string> give_up(const std::string& why) {
    h.hold->release_at(Clock::now());
    close_next_pipes();
    return step_failed(why);
  }
  // The current writer ends by itself where the next one takes over, else it is stopped; the
  // instant it ended.
  Clock::time_point end_old() {
    const auto in_time =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kHandoverLeadSeconds)) + 2s;
    if (!fresh || !old.done.wait_for(in_time)) {
      old.stop->store(true);
      if (!old.done.wait_for(5s)) log("warn", "回放写线程退出超时（换用新的分段编码，不再等待）");
    }
    return Clock::now();
  }
  void book_old(Clock::time_point ended) {
    PaceBook& b = h.ticks.book;
    b.due +=
        std::max(0.0, std::chrono::duration<double>(ended.time_since_epoch() - Clock::duration(b.origin)).count()) *
        b.fps;
    b.written += old.counters->written.load();
    b.repeated += old.counters->repeated.load();
  }
  // The next writer starts where the current one really ended: again when it was told another
  // end, or only now when the current one had listed no segment when it was spawned.
  Status take_up_where_ended(const std::optional<double>& start, std::uint64_t stop_at, std::uint64_t given) {
    if (fresh && given != stop_at) {
      log("warn",
          fmt::format("回放写线程在第 {} 帧结束（预定第 {} 帧），新的分段编码按实际位置重新启动", given, stop_at));
      media::encode::children::kill_process_tree(fresh->pid);
      ignore_failure(
          fresh->encoder.process().wait_for(2s), "replay",
          "its tree was just killed; the encoder's tail is logged next and a leftover is reaped with the process");
      fresh.reset();
      fresh = VARO_TRY(spawn_at(position_after({old.setup.start_number, *start}, old_fps, given, wrap)));
    } else if (!fresh) {
      close_old(false);
      const ReplaySegmentList listed = read_segment_list(h.in.buffer_dir, h.carried);
      RingPosition at{old.setup.start_number, old.setup.ts_offset};
      if (!listed.segments.empty()) {
        if (auto number = segment_number(listed.segments.back().name)) at.number = (*number + 1) % wrap;
        at.seconds = listed.segments.back().end;
      }
      fresh = VARO_TRY(spawn_at(at));
    }
    return {};
  }
  void connect_next_pipes() {
    for (std::size_t i = 0; i < h.pipes.size();) {
      if (const auto owed = connect_pipe(pipes[i], h.pipes[i].label, h.capture_error)) {
        h.pipes[i].pipe = pipes[i];
        h.pipes[i].slot->set(pipes[i], *owed);
        ++i;
      } else {
        // Its track goes on writing into the pipe of the writer before, which is closed below and
        // then answers at once.
        pipes.erase(pipes.begin() + static_cast<std::ptrdiff_t>(i));
        h.pipes.erase(h.pipes.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
  }
  void hand_on_pace() {
    PaceBook& b = h.ticks.book;
    b.fps = next.settings.fps;
    b.handing_over = true;
    // The new settings are judged by windows of their own.
    if (h.ticks.pace)
      h.ticks.pace->stepped(
          std::chrono::duration<double>(Clock::now().time_since_epoch() - Clock::duration(b.first)).count());
    h.ticks.writer = fresh->counters;
    h.ticks.settings = next.settings;
    h.ticks.steps.push_back(media::encode::pace::step_text(next));
  }
  // The segments listed so far are carried on, and the next writer's first is checked to follow
  // the last of them.
  void carry_segments() {
    const ReplaySegmentList listed = read_segment_list(h.in.buffer_dir, h.carried);
    if (!listed.segments.empty()) {
      const ReplaySegment& last = listed.segments.back();
      const auto number = segment_number(last.name);
      if (!number || (*number + 1) % wrap != fresh->setup.start_number ||
          std::abs(last.end - fresh->setup.ts_offset) > 0.5 / old_fps)
        log("warn", fmt::format("上一段编码的最后一片（{}，止于 {:.3f} 秒）与接续位置（第 {} 片，{:.3f} 秒）不符",
                                last.name, last.end, fresh->setup.start_number, fresh->setup.ts_offset));
    }
    h.carried.entries = listed.segments;
    h.carried.first_number = fresh->setup.start_number;
    h.carried.first_start = fresh->setup.ts_offset;
    h.carried.list_name = fresh->setup.list_name;
  }
};

}  // namespace

Result<Writing> step_down(Handover& h, Writing& old, const media::encode::pace::Next& next) {
  Stepping s{h, old, next};
  auto pipes = next_pipes(h, s.generation);
  if (!pipes) return step_failed(pipes.error());
  s.pipes = std::move(*pipes);
  for (const auto& p : h.pipes) s.old_pipes.push_back(p.pipe);

  // While it writes, the newest segment it listed is a whole one.
  const std::optional<double> start =
      time_line_start(read_segment_list(h.in.buffer_dir, old.setup.list_name), old.setup.ts_offset);
  const std::uint64_t stop_at = old.counters->begun.load() +
                                static_cast<std::uint64_t>(std::max(1.0, std::round(s.old_fps * kHandoverLeadSeconds)));
  const auto spawned_at = Clock::now();
  if (start) {
    auto spawned = s.spawn_at(position_after({old.setup.start_number, *start}, s.old_fps, stop_at, s.wrap));
    if (!spawned) {
      s.close_next_pipes();
      return step_failed(spawned.error());
    }
    s.fresh = std::move(*spawned);
    // The current writer ends where the next one's time line starts, or where it got to when it
    // could not get there in time (an encoder that takes no more pictures).
    old.counters->stop_at.store(stop_at);
  }
  const auto ended = s.end_old();
  h.hold->hold();
  const std::uint64_t given = old.counters->begun.load();
  s.book_old(ended);
  if (auto taken = s.take_up_where_ended(start, stop_at, given); !taken) return s.give_up(taken.error());

  if (next.settings.fps != h.ticks.settings.fps) h.capture_rate.store(next.settings.fps);
  const std::string early =
      start ? fmt::format("；新编码进程提前 {:.2f} 秒启动", std::chrono::duration<double>(ended - spawned_at).count())
            : std::string();
  log("warn",
      fmt::format("编码跟不上，换用更快的设置重新开始分段编码：预设 {}、{}fps（从第 {} 片接续，时间轴 {:.3f} 秒{}）",
                  next.settings.preset.empty() ? "（编码器自带）" : next.settings.preset, next.settings.fps,
                  s.fresh->setup.start_number, s.fresh->setup.ts_offset, early));
  if (auto fed = feed(*s.fresh, h.queue); !fed) return s.give_up(fed.error());
  s.connect_next_pipes();
  s.hand_on_pace();
  send_origin(*s.fresh, *h.queue, h.capture_phase, h.pipes, *h.hold, next.settings.fps);
  log("info",
      fmt::format("分段编码已接续：中断 {:.2f} 秒", std::chrono::duration<double>(Clock::now() - ended).count()));

  // A track that looked at the hold just before it was set wrote that one block into the pipe of
  // the writer before, still open until now.
  if (!s.old_closed) s.close_old(true);
  s.carry_segments();
  return std::move(*s.fresh);
}

}  // namespace varo::replay::session
