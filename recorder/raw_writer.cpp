#include "recorder/raw_writer.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "media/encode/encoder_process.hpp"

namespace varo::recorder::raw_writer {

namespace {
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// floor(nanos × rate / 10^9), the largest value when the product does not fit.
std::uint64_t due_frames(std::uint64_t nanos, std::uint32_t rate) {
  const unsigned __int128 p = static_cast<unsigned __int128>(nanos) * rate / 1'000'000'000u;
  return p > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(p);
}
// ceil(nanos × rate / 10^9): the frames that cover the time up to the end, the one the end falls in
// included.
std::uint64_t frames_to_end(std::uint64_t nanos, std::uint32_t rate) {
  const unsigned __int128 p = (static_cast<unsigned __int128>(nanos) * rate + 999'999'999u) / 1'000'000'000u;
  return p > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(p);
}
// What the process said last, also while it still runs.
std::string tail_text(media::encode::EncoderInput& input) {
  if (auto* p = dynamic_cast<media::encode::ffmpeg_file::EncoderProcess*>(&input))
    return media::encode::mf_encoder::stderr_tail_text(p->stderr_tail());
  return input.exited_tail().value_or("");
}
std::uint64_t nanos(Clock::duration d) {
  const auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return n <= 0 ? 0 : static_cast<std::uint64_t>(n);
}

// A timeline while it runs: where its time began, the time it spent paused, what it wrote.
struct Running {
  const Timeline& t;
  TimelineEnd end;
  std::uint32_t rate = std::max<std::uint32_t>(t.fps, 1);
  std::uint64_t backlog_limit = std::max<std::uint64_t>(30ull * rate, 1);
  Clock::time_point start = Clock::now();
  std::uint64_t paused_total = 0;
  std::optional<Clock::time_point> pause_start;
  std::uint64_t written = 0, skipped = 0;
  RawFrame last;

  RawFrame repeat() {
    end.repeated = sat_add(end.repeated, 1);
    if (t.frames_repeated) t.frames_repeated->fetch_add(1);
    return last;
  }
  // False once the encoder has gone or refused the frame (the failure is in `end`).
  bool write(const std::vector<std::uint8_t>& frame) {
    if (auto tail = t.encoder->exited_tail()) {
      end.failure = fmt::format("录制进程异常退出：{}", *tail);
      return false;
    }
    if (auto r = t.encoder->write(frame); !r) {
      // The write's text, then what the process said last (its exit reason, when it has one).
      end.failure = r.error() + "\n" + tail_text(*t.encoder);
      return false;
    }
    t.frames_pushed->fetch_add(1);
    ++written;
    return true;
  }
  void follow_pause(Clock::time_point now) {
    if (t.paused->load() && !pause_start) pause_start = now;
    if (!t.paused->load() && pause_start) {
      paused_total = sat_add(paused_total, nanos(now - *pause_start));
      pause_start.reset();
    }
  }
  // The recorded time up to `now`: the time since the start less the time paused.
  std::uint64_t active(Clock::time_point now) const {
    const std::uint64_t elapsed = nanos(now - start);
    const std::uint64_t paused = pause_start ? sat_add(paused_total, nanos(now - *pause_start)) : paused_total;
    return paused > elapsed ? 0 : elapsed - paused;
  }
  void give_up_backlog(std::uint64_t due) {
    const std::uint64_t floor = due > backlog_limit ? due - backlog_limit : 0;
    if (floor <= written) return;
    const std::uint64_t skip = floor - written;
    skipped = sat_add(skipped, skip);
    end.skipped_total = sat_add(end.skipped_total, skip);
    applog::log("warn", "recorder",
                fmt::format("视频时间轴欠账超过 {} 秒，放弃补帧 {} 帧（累计 {} 帧；进程疑似被整段挂起）", 30, skip,
                            end.skipped_total));
    written = floor;
  }
  // The timeline begins when its first frame was captured, not when the writer got to it: the
  // capture ticks from before the encoder has started, and the frames it queued meanwhile would
  // otherwise each be written a slot late for good. The file would run that far behind the capture
  // (what a kill loses, queued), and its sound, timed from this start, would be that far behind its
  // pictures. Those frames now fall due at once, each a tick apart as the capture took them.
  void begin_at_first_frame(Clock::time_point now) {
    const auto queued = static_cast<std::int64_t>(t.frames->size());
    start = std::min(start, now - std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(
                                      queued * std::int64_t{1'000'000'000} / static_cast<std::int64_t>(rate))));
    if (t.started) t.started(start);
  }
  // Nothing has arrived yet: the timeline starts with the first frame.
  void wait_for_first_frame() {
    rate = std::max<std::uint32_t>(t.fps, 1);
    backlog_limit = std::max<std::uint64_t>(30ull * rate, 1);
    start = Clock::now();
    std::this_thread::sleep_for(2ms);
    written = 0;
    skipped = 0;
    paused_total = 0;
    pause_start.reset();
  }
  // The stop comes after the pause that ends the picture's and the sound's time together, and the
  // sound has all its time up to that pause, the block the pause fell in included: so must the
  // picture, with the frame the pause fell in. An encoder that is slower than the frames for a
  // moment leaves the writer a few frames behind, and these would be missing at the end.
  void write_to_pause() {
    // A writer held in a write to a slow encoder can meet the stop before it saw the pause.
    if (!pause_start && t.paused->load()) pause_start = Clock::now();
    if (end.failure || !pause_start || !last) return;
    const std::uint64_t elapsed = nanos(*pause_start - start);
    const std::uint64_t due = frames_to_end(paused_total > elapsed ? 0 : elapsed - paused_total, rate);
    while (written < due) {
      RawFrame frame = t.frames->take().value_or(nullptr);
      if (frame) last = frame;
      else frame = repeat();
      if (!write(*frame)) break;
    }
  }
};
}  // namespace

TimelineEnd run_timeline(const Timeline& t) {
  Running r{t};
  while (!t.stop->load()) {
    const auto now = Clock::now();
    r.follow_pause(now);
    const std::uint64_t due = due_frames(r.active(now), r.rate);
    r.give_up_backlog(due);
    if (r.written >= due) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    RawFrame frame = t.frames->take().value_or(nullptr);
    if (frame) {
      if (!r.last) r.begin_at_first_frame(now);
      r.last = frame;
    } else if (r.last) {
      frame = r.repeat();
    } else {
      r.wait_for_first_frame();
      continue;
    }
    if (!r.write(*frame)) break;
  }
  r.write_to_pause();
  r.end.written = r.written;
  if (r.end.repeated != 0 || r.skipped != 0)
    applog::log("info", "recorder",
                fmt::format("视频时间轴补偿：补帧 {} 帧（重复上一帧）、放弃 {} 帧；视频输出 {} 帧", r.end.repeated,
                            r.skipped, r.written));
  return r.end;
}

}  // namespace varo::recorder::raw_writer
