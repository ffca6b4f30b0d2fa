#include "replay/loop_ticks.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"
#include "replay/session_common.hpp"

namespace varo::replay::session {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
LoopTicks loop_ticks(std::shared_ptr<WriterCounters> writer, std::uint32_t ring_seconds,
                     media::encode::pace::Settings settings, const CarriedSegments& carried) {
  const auto now = Clock::now();
  LoopTicks ticks{now, now, now};
  ticks.writer = std::move(writer);
  ticks.ring_seconds = ring_seconds;
  ticks.settings = std::move(settings);
  ticks.carried = &carried;
  return ticks;
}

namespace {

// A writer whose lag grows from look to look steps down now: by the time a window of seconds
// shows the shortfall, the ring holds that stretch short of real time, the queue has dropped
// pictures, and the writer being replaced has that much to work off before its last segment is
// listed. The lag is the encoder's doing (the writer owes pictures the queue holds), so the ladder
// goes as it stands: a faster preset first.
void ask_for_lag_step(LoopTicks& t) {
  const std::uint64_t lag = t.writer->lag.load();
  if (!t.lag.look(lag)) return;
  const auto next = media::encode::pace::next_step(t.settings);
  if (next.step == media::encode::pace::Step::none) return;
  t.wanted = next;
  t.lag.restart();
  log("warn", fmt::format("写帧进度持续落后（欠 {} 帧，{:.2f} 秒，仍在增加）：不等整段统计，先换用更快的设置", lag,
                          static_cast<double>(lag) / std::max<std::uint32_t>(t.settings.fps, 1)));
}

// The writer against its promise (real time, at most 1 % repeated or dropped pictures): a window
// that falls short puts the figures into the status, where the user sees them, not only the log,
// and so does a ring that still holds such a stretch (a save would); once neither does the note
// comes down again. A last window that falls short asks for the next step down, when one is left.
void look_at_pace(SessionInputs& in, const ReplayFrameQueue& queue, LoopTicks& t) {
  t.wanted.reset();
  if (!t.writer) return;
  const std::int64_t origin = t.writer->origin_ns.load();
  if (origin < 0) return;
  PaceBook& b = t.book;
  if (origin != b.origin) {
    if (!b.handing_over) {
      // The counters start at the first writer's origin: the watch does too, so the start-up's
      // pictures are judged.
      b = PaceBook{origin, origin, t.settings.fps, 0, 0, 0, t.writer->dropped_before.load()};
      t.pace.emplace(t.settings.fps, 10.0, static_cast<double>(t.ring_seconds));
      // The first look only sets the watch's origin: nothing lies behind it to fall short.
      t.pace->look({0, 0, 0, 0, 0});
    }
    b.origin = origin;
    b.handing_over = false;
    t.lag.restart();
  }
  const std::int64_t now = Clock::now().time_since_epoch().count();
  const auto secs = [](std::int64_t ns) { return std::chrono::duration<double>(Clock::duration(ns)).count(); };
  const std::uint64_t dropped = queue.dropped();
  media::encode::pace::Counters c{
      secs(now - b.first), b.written + t.writer->written.load(), b.repeated + t.writer->repeated.load(),
      dropped > b.dropped_from ? dropped - b.dropped_from : 0, b.due + std::max(0.0, secs(now - origin)) * b.fps};
  const auto behind = t.pace->look(c);
  ask_for_lag_step(t);
  ReplayShared& sh = *in.shared;
  const auto current = sh.error.get();
  if (behind) {
    auto [wanted, text] = media::encode::pace::decide(*behind, t.settings, t.steps, true);
    if (wanted) t.wanted = std::move(wanted);
    // Another session note (a hotkey that could not be registered, a full disk) stays in front.
    if (current && current != t.behind_note) return;
    if (!t.behind_note) log("warn", text);
    sh.set_error(text);
    t.behind_note = text;
  } else if (t.behind_note) {
    // A save that succeeded cleared it already, or another note took its place.
    if (current == t.behind_note) sh.clear_error();
    t.behind_note.reset();
    log("info", "编码已跟上实时，状态提示已撤下");
  }
}

// The segments still on disk of the better of the list now and the one read last.
ReplaySegmentList held_segments(const fs::path& dir, const CarriedSegments& carried, const ReplaySegmentList& last) {
  ReplaySegmentList now = read_segment_list(dir, carried);
  if (now.segments.size() >= last.segments.size()) return now;
  ReplaySegmentList kept;
  for (const auto& seg : last.segments) {
    std::error_code ec;
    const auto bytes = fs::file_size(dir / seg.name, ec);
    if (ec || bytes == 0 || fs::is_symlink(dir / seg.name, ec)) continue;
    kept.total_bytes += bytes;
    kept.segments.push_back(seg);
  }
  if (!kept.segments.empty())
    kept.span_seconds = static_cast<float>(std::max(0.0, kept.segments.back().end - kept.segments.front().start));
  return kept;
}

}  // namespace

void hold_full_disk_buffer(const SessionInputs& in, exports::SnapshotContext& snap, const LoopTicks& ticks) {
  ReplayShared& sh = *in.shared;
  auto held = std::make_shared<const ReplaySegmentList>(held_segments(in.buffer_dir, snap.carried, ticks.last_list));
  sh.set_buffered_seconds(std::max(held->span_seconds, 0.0f));
  sh.buffer_bytes.store(held->total_bytes);
  snap.held = std::move(held);
  const std::string text = fmt::format("{}：回放缓冲已停止录入，已缓冲的 {:.0f} 秒仍可保存；清理磁盘后请重新开启回放",
                                       text::errno_text(ENOSPC), sh.buffered_seconds());
  log("warn", text);
  sh.set_error(text);
}

void tick_status(SessionInputs& in, const ReplayFrameQueue& queue, LoopTicks& t) {
  const std::uint32_t fps = in.settings.fps;
  auto secs_since = [](Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); };
  t.last_tick = Clock::now();
  const auto list = read_segment_list(in.buffer_dir, *t.carried);
  if (!t.first_seen) {
    if (list.segments.empty() && Clock::now() - t.last_no_segment >= 10s) {
      log("warn", fmt::format("已启动 {} 秒但尚无任何分片（采集未出帧或 ffmpeg 卡在首帧）",
                              static_cast<std::uint64_t>(secs_since(t.loop_start))));
      t.last_no_segment = Clock::now();
    } else if (!list.segments.empty()) {
      log("info", fmt::format("首片已落盘（耗时 {:.1f} 秒）：{} 片 / {:.1f} 秒 / {} 字节", secs_since(t.loop_start),
                              list.segments.size(), list.span_seconds, list.total_bytes));
      t.first_seen = true;
    }
  }
  look_at_pace(in, queue, t);
  in.shared->set_buffered_seconds(std::max(list.span_seconds, 0.0f));
  in.shared->buffer_bytes.store(list.total_bytes);
  if (list.segments.size() >= t.last_list.segments.size()) t.last_list = list;
  const std::uint64_t dropped = queue.dropped(), captured = queue.pushed();
  if (dropped != 0 && captured != 0) {
    const double ratio = std::min(static_cast<double>(dropped) / static_cast<double>(captured) * 100.0, 100.0);
    in.shared->dropped_frames.store(dropped);
    in.shared->set_dropped_ratio(static_cast<float>(std::max(ratio, 0.0)));
    if (dropped > t.last_logged_dropped && secs_since(t.loop_start) >= 5) {
      if (ratio >= 5)
        log("warn",
            fmt::format(
                "编码跟不上：采集到 {} 帧、其中 {} 帧被丢弃（{:.1f}%）；按 {}fps 本应 {:.0f} 帧。导出会音画不同步、画面变快，请降低分辨率或帧率，或改用固定码率",
                captured, dropped, ratio, fps, secs_since(t.loop_start) * fps));
      else log("info", fmt::format("[cap] ticks={} dropped={} 预计丢帧 {:.1f}%", captured, dropped, ratio));
      t.last_logged_dropped = dropped;
    }
  }
}

}  // namespace varo::replay::session
