#include "recorder/capture.hpp"

#include <algorithm>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "platform/x11/windows.hpp"

namespace varo::recorder::capture {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace sc = media::capture::self_capture;

void log(std::string_view level, const std::string& text) { applog::log(level, "recorder", text); }

std::mutex g_cfg_mu;
Opener g_opener;
Timings g_timings;

Timings timings() {
  std::lock_guard lk(g_cfg_mu);
  return g_timings;
}

std::string remove_marker(std::string text) {
  static constexpr std::string_view kMarker = "[capture-slots-exhausted]";
  for (auto p = text.find(kMarker); p != std::string::npos; p = text.find(kMarker)) text.erase(p, kMarker.size());
  return text;
}

std::uint64_t nanos_since(Clock::time_point from, Clock::time_point to, std::uint64_t minus) {
  const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
  if (d <= 0) return 0;
  const auto u = static_cast<std::uint64_t>(d);
  return u > minus ? u - minus : 0;
}

// The capture thread's clock and counters from one tick to the next, and the phases of a tick.
struct Ticker {
  CaptureThreadArgs& args;
  RecorderShared& shared;
  media::capture::Backend& backend;
  platform::mft::DeviceRef device;
  Clock::time_point start;
  Timings t;
  std::uint32_t fps = std::max<std::uint32_t>(args.fps, 1);
  std::chrono::nanoseconds interval = std::chrono::nanoseconds(1'000'000'000 / fps);
  RawFrame current = std::make_shared<const std::vector<std::uint8_t>>();
  Clock::time_point next_tick = start;
  Clock::time_point window_start = start;
  int rebuilds = 0;
  std::uint64_t paused_total = 0;
  bool frame_seen = false;
  std::uint64_t ticks = 0;
  std::optional<std::int64_t> last_ts;  // of the last picture queued
  bool changing = true;                 // the last tick brought a new picture
  // The source was drawing at the last tick that came in time: on the zero-copy path a tick caught
  // up after the thread was held up (a loaded machine) that finds no new picture shows the one
  // before again in the file, and that is the recording's repeat, not the game's.
  bool drawing = false;
  bool late = false;  // this tick began after its period had ended
  // How long after each tick the capture wakes: where the source draws just after the tick, the
  // capture learns to look that much later, so that one grab a picture finds it (the tick's time,
  // which the picture keeps, does not move).
  std::chrono::nanoseconds phase{0};
  int looked = 0;  // looks again in this tick
  // Looks again that found nothing, in a row: a game drawing at a lower rate than the recording's
  // is looked at again only now and then, not every other tick.
  int missed = 0;

  void set_error(std::string text) {
    // A broken slot still takes the text: the session must see why the capture ended.
    std::lock_guard lk(args.error->mutex);
    args.error->value = std::move(text);
  }

  void follow_rate() {
    if (const auto rate = shared.capture_fps.load(); rate != 0 && rate != fps) {
      log("info", fmt::format("[cap] 采集帧率改为 {}fps", rate));
      fps = rate;
      interval = std::chrono::nanoseconds(1'000'000'000 / fps);
      phase %= interval;
    }
  }

  // False when the thread was stopped during the pause.
  bool wait_out_pause() {
    if (!args.paused->load()) return true;
    const auto pause_start = Clock::now();
    while (args.paused->load() && !args.stop->load()) {
      std::this_thread::sleep_for(interval);
      next_tick = Clock::now();
    }
    paused_total += nanos_since(pause_start, Clock::now(), 0);
    return !args.stop->load();
  }

  // The poll of this tick, with a lost session rebuilt; none (the error set) when the capture ends.
  std::optional<media::capture::Step> poll() {
    auto step = backend.poll(!args.zero_copy);
    if (step && *step == media::capture::Step::AccessLost) {
      log("warn", "[cap] 采集会话失效（AccessLost），准备重建");
      const auto now = Clock::now();
      if (now - window_start >= t.rebuild_window) {
        window_start = now;
        rebuilds = 1;
      } else {
        ++rebuilds;
      }
      if (rebuilds > 10) {
        set_error("采集会话反复失效（60 秒内超过 10 次），已停止录制");
        return std::nullopt;
      }
      std::this_thread::sleep_for(t.rebuild_pause);
      if (auto r = backend.rebuild(); !r) {
        set_error(fmt::format("采集会话重建失败：{}", remove_marker(r.error())));
        return std::nullopt;
      }
      step = media::capture::Step::NoNewFrame;
    }
    if (!step) {
      log("warn", fmt::format("[cap] 采集失败，停止：{}", step.error()));
      set_error(fmt::format("采集失败：{}", step.error()));
      return std::nullopt;
    }
    return *step;
  }

  // Before the first picture: false (the error set) when the source is minimised or none came in time.
  bool still_waiting_for_a_picture() {
    if (backend.source_minimised()) {
      set_error("录制源窗口已最小化：窗口最小化时系统不再产生画面。请恢复该窗口后再开始录制，或改用「显示器」类整屏源");
      return false;
    }
    if (Clock::now() - start >= t.first_frame_limit) {
      set_error("录制已开始但 20 秒内没有收到任何画面：请确认录制源窗口可见且未最小化");
      return false;
    }
    return true;
  }

  // A grab of a display is new whether or not anything was drawn since the one before: the same
  // picture again is no new picture.
  bool take_picture(bool polled) {
    if (!polled) return false;
    auto bytes = backend.frame();
    if (!current->empty() && std::equal(bytes.begin(), bytes.end(), current->begin(), current->end())) return false;
    current = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
    return true;
  }

  // A game drawing at about the recording's own rate lands on either side of a tick: looked at
  // once per tick, one tick sees nothing new and the next finds the next picture, one picture lost
  // and the one before written twice. Nothing new yet from a source that has been drawing: look
  // again a few times before the tick's period ends (a still screen is looked at no more often
  // than the rate). The picture keeps its tick's time.
  bool look_again(bool fresh) {
    if (fresh || !changing || (missed >= 2 && ticks % fps != 0) ||
        Clock::now() + interval / 4 >= next_tick + phase + interval)
      return false;
    std::this_thread::sleep_for(interval / 4);
    ++looked;
    return true;
  }

  void learn_phase(bool fresh) {
    if (looked > 0 && fresh) {
      phase = (phase + looked * (interval / 4)) % interval;
      missed = 0;
    } else if (looked > 0) {
      ++missed;
    }
    looked = 0;
    changing = fresh;
  }

  // The picture's time is its tick's frame slot at the rate in use, a slot after the last: a
  // ticker catching up after a stall sends its pictures microseconds apart, and times that close
  // fall on one frame slot for a reader working at the frame rate (ffmpeg's own check of the file
  // took them for damage). The file carries these times, so they are the slots' own (rounded up
  // to 100 ns, which reads back at 90 kHz as even steps), not the ticker's, whose interval is
  // rounded to the nanosecond and drifts off the grid.
  void queue_texture() {
    std::uint64_t slot = (nanos_since(start, next_tick, paused_total) * fps + 500'000'000) / 1'000'000'000;
    if (last_ts) slot = std::max<std::uint64_t>(slot, static_cast<std::uint64_t>(*last_ts) * fps / 10'000'000 + 1);
    const auto ts = static_cast<std::int64_t>((slot * 10'000'000 + fps - 1) / fps);
    if (current->empty()) return;
    auto tex = std::make_shared<platform::mft::Nv12Texture>();
    tex->device = device;
    tex->width = backend.width();
    tex->height = backend.height();
    tex->pixels = current;
    args.texture_queue->push(QueuedTexture{std::move(tex), ts});
    last_ts = ts;
    // framesPushed is the writer's count of access units written on this path; a second count
    // stored over it here would make it neither.
    shared.frames_dropped.store(args.texture_queue->dropped());
  }

  void queue_picture(bool fresh) {
    // The raw path's writer fills the ticks the stall cost with counted copies of its own; the
    // pictures caught up after them are no further repeats there.
    if (args.zero_copy && late && !fresh && drawing) shared.frames_repeated.fetch_add(1);
    if (!late) drawing = fresh;
    if (args.zero_copy) {
      queue_texture();
    } else {
      args.raw_queue->push(current);
      shared.frames_dropped.store(args.raw_queue->dropped());
    }
    ++ticks;
    if (args.zero_copy && ticks % 120 == 0)
      log("info", fmt::format("[cap] ticks={} pushed={} dropped={}", ticks, shared.frames_pushed.load(),
                              shared.frames_dropped.load()));
    shared.elapsed_nanos.store(nanos_since(start, Clock::now(), paused_total));
    frame_seen = true;
  }

  // A tick that begins after its period has ended (the thread was held up: a loaded machine, a
  // capture slower than the rate) grabs nothing: a picture grabbed now would stand in the slot of
  // an earlier tick, and the file's picture would run ahead of its sound by as far as the ticker is
  // behind, up to two seconds. The zero-copy path holds the slot with the picture before; the raw
  // frames' writer has filled it with a copy of its own already, and one more frame queued would
  // put its picture behind the sound by that frame for good.
  void hold_late_slot() {
    if (args.zero_copy) {
      queue_picture(false);
      return;
    }
    ++ticks;
    shared.elapsed_nanos.store(nanos_since(start, Clock::now(), paused_total));
  }

  void sleep_to_next_tick() {
    next_tick += interval;
    const auto now = Clock::now();
    if (next_tick + phase > now) std::this_thread::sleep_until(next_tick + phase);
    else if (now - next_tick > 2s) next_tick = now;
  }
};

}  // namespace

void run(CaptureThreadArgs args) {
  Opener opener;
  {
    std::lock_guard lk(g_cfg_mu);
    opener = g_opener;
  }
  auto opened = opener ? opener(args.source, args.fps, args.width, args.height)
                       : media::capture::open_backend(args.source, args.fps, args.width, args.height);
  if (!opened) {
    args.ready.send(CaptureReady(fmt::format("打开采集失败：{}", opened.error())));
    return;
  }
  std::unique_ptr<media::capture::Backend> backend = std::move(*opened);
  platform::mft::DeviceRef device = platform::mft::Device::create();
  const auto start = Clock::now();
  args.ready.send(CaptureReady(CaptureOpened{backend->width(), backend->height(), device, start}));
  args.ready.reset();

  Ticker tk{args, *args.shared, *backend, device, start, timings()};
  while (!args.stop->load()) {
    tk.follow_rate();
    if (!tk.wait_out_pause()) break;
    // Judged as the tick begins: its looks again end near its period's end, and a sleep that
    // overran it by a moment is no tick caught up.
    if (tk.looked == 0) tk.late = Clock::now() > tk.next_tick + tk.phase + tk.interval;
    if (tk.late && tk.frame_seen) {
      tk.hold_late_slot();
      tk.sleep_to_next_tick();
      continue;
    }
    const auto step = tk.poll();
    if (!step) break;
    const bool polled = *step == media::capture::Step::NewFrame;
    if (!polled && !tk.frame_seen) {
      if (!tk.still_waiting_for_a_picture()) break;
    } else {
      const bool fresh = tk.take_picture(polled);
      if (tk.look_again(fresh)) continue;
      tk.learn_phase(fresh);
      tk.queue_picture(fresh);
    }
    tk.sleep_to_next_tick();
  }
  log("info", fmt::format("[cap] 采集线程退出：ticks={} pushed={}", tk.ticks, tk.shared.frames_pushed.load()));
}

#ifdef VARO_TEST_BUILD
void testing::set_opener(Opener opener) {
  std::lock_guard lk(g_cfg_mu);
  g_opener = std::move(opener);
}
void testing::set_timings(Timings t) {
  std::lock_guard lk(g_cfg_mu);
  g_timings = t;
}
#endif

}  // namespace varo::recorder::capture
