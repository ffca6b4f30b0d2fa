#include "replay/capture_loop.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "core/ignore.hpp"
#include "media/capture/frame_source.hpp"
#include "replay/session_common.hpp"

namespace varo::replay::session {

using namespace std::chrono_literals;

namespace {

std::string remove_marker(std::string text) {
  static constexpr std::string_view kMarker = "[capture-slots-exhausted]";
  for (auto p = text.find(kMarker); p != std::string::npos; p = text.find(kMarker)) text.erase(p, kMarker.size());
  return text;
}

}  // namespace

void capture_loop(CaptureArgs args) {
  auto opened = media::capture::open_backend(args.source, args.fps, args.width, args.height);
  if (!opened) {
    args.ready.send(CaptureReady(fmt::format("打开采集失败：{}", opened.error())));
    return;
  }
  std::unique_ptr<media::capture::Backend> backend = std::move(*opened);
  args.ready.send(CaptureReady(ReadyFrame{backend->width(), backend->height()}));
  args.ready.reset();

  auto period_now = [&] {
    const std::uint32_t fps = args.rate ? args.rate->load() : args.fps;
    return std::chrono::nanoseconds(1'000'000'000 / std::max<std::uint32_t>(fps, 1));
  };
  const auto start = Clock::now();
  auto deadline = start;
  auto window_start = start;
  int failures = 0;
  Frame current = std::make_shared<const std::vector<std::uint8_t>>();
  bool have_picture = false, fresh = false, changing = true;
  std::int64_t aligned_to = -1;
  const auto no_picture_limit = first_frame_limit();
  while (!args.stop->load()) {
    const auto period = period_now();
    auto step = backend->poll(true);
    if (step && *step == media::capture::Step::AccessLost) {
      const auto now = Clock::now();
      if (now - window_start >= 60s) {
        window_start = now;
        failures = 1;
      } else if (++failures > 10) {
        store(*args.error, "采集会话反复失效（60 秒内超过 10 次），回放已停止");
        break;
      }
      std::this_thread::sleep_for(1s);
      if (auto r = backend->rebuild(); !r) {
        store(*args.error, fmt::format("采集会话重建失败：{}", remove_marker(r.error())));
        break;
      }
    } else if (!step) {
      store(*args.error, fmt::format("采集出错：{}", step.error()));
      break;
    } else if (*step == media::capture::Step::NewFrame) {
      auto bytes = backend->frame();
      // A grab of a display is new whether or not anything was drawn since the one before: the
      // same picture again is no new picture.
      if (!have_picture || !std::equal(bytes.begin(), bytes.end(), current->begin(), current->end())) {
        current = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
        have_picture = true;
        fresh = true;
      }
    }
    // A source drawing at about the buffer's own rate lands on either side of a tick: looked at once
    // per tick, one period sees nothing new and the next two pictures, one of them lost and the
    // same picture written twice. Nothing new yet from a source that has been drawing: look again a
    // few times before the period ends (a still screen is not looked at more often than the rate).
    if (!fresh && have_picture && changing && Clock::now() + period / 4 < deadline + period) {
      std::this_thread::sleep_for(period / 4);
      continue;
    }
    deadline += period;
    if (const std::int64_t o = args.phase ? args.phase->load() : -1; o >= 0 && o != aligned_to) {
      // The writer takes each tick's picture at the ticks of its own origin, waiting a moment for
      // one that is late: pushed at those very instants, a picture a moment late is still in time.
      // On ticks of their own, the pushes could lie anywhere in the writer's period, and where they
      // lie at the end of its wait, the slightest delay cost a copy.
      aligned_to = o;
      const auto origin = Clock::time_point(Clock::duration(o));
      const auto now = Clock::now();
      deadline = now <= origin ? origin : origin + ((now - origin) / period + 1) * period;
    }
    const auto now = Clock::now();
    if (now < deadline) std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, period));
    else deadline = now;
    if (have_picture) {
      // Every tick the capture keeps up with gives the writer the screen's picture of that tick,
      // the same one again where nothing new was drawn; a tick it misses is one the writer fills
      // with a copy and counts.
      ignore_failure(args.queue->push(Shot{current, Clock::now()}), "replay",
                     "a queue whose lock broke gives the writer nothing more; its stall is reported there");
      changing = fresh;
      fresh = false;
      continue;
    }
    if (backend->source_minimised()) {
      store(*args.error, "回放源窗口已最小化：窗口最小化时系统不再产生画面。请恢复该窗口，或改用「显示器」类整屏源");
      break;
    }
    if (Clock::now() - start >= no_picture_limit) {
      store(*args.error, "采集已打开但 20 秒内没有收到任何画面：请确认回放源窗口可见且未最小化");
      break;
    }
  }
}

}  // namespace varo::replay::session
