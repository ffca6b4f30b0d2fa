#include "replay/process_watch.hpp"

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/ignore.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "media/capture/desktop_capture.hpp"
#include "media/process_source.hpp"
#include "replay/buffer_control.hpp"
#include "replay/settings.hpp"

namespace varo::replay::process_watch {

namespace {

using Clock = std::chrono::steady_clock;

void log(std::string_view level, const std::string& text) { applog::log(level, "replay", text); }

struct Watch {
  std::shared_ptr<std::atomic<bool>> stop;
  threads::Thread thread;
};
Guarded<std::optional<Watch>> g_slot;

std::mutex g_timings_mu;
#ifdef VARO_TEST_BUILD
testing::Timings g_timings;
#endif
struct Waits {
  std::chrono::milliseconds first{2000}, poll{3000}, retry{20000};
};
Waits waits() {
#ifdef VARO_TEST_BUILD
  std::lock_guard lk(g_timings_mu);
  return {g_timings.first_wait, g_timings.poll, g_timings.empty_retry};
#else
  return {};
#endif
}

// Sleeps in slices of at most 200 ms; false as soon as the stop flag is seen.
bool wait(const std::atomic<bool>& stop, std::chrono::milliseconds total) {
  const auto end = Clock::now() + total;
  while (!stop.load()) {
    const auto now = Clock::now();
    if (now >= end) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(end - now, std::chrono::milliseconds(200)));
  }
  return false;
}

bool wanted(const ReplaySettings& s) {
  return s.autoStart && s.source && std::holds_alternative<media::ProcessSource>(*s.source);
}

std::string name_key(std::string_view name) { return text::ascii_lower(text::trim_unicode(name)); }

}  // namespace

bool start_buffer(std::shared_ptr<ReplayState> state, std::optional<media::RecorderSource> override_source) {
  return runtime::block_on(commands::start(std::move(state), std::move(override_source))).has_value();
}

void run(std::shared_ptr<ReplayState> state, std::shared_ptr<std::atomic<bool>> stop) {
  const Waits w = waits();
  std::optional<std::string> previous;
  std::optional<media::process_source::ProcessMatch> bound;
  bool owned = false, check_pending = false, retry_done = false;
  std::optional<Clock::time_point> started_at;
  auto forget = [&] {
    bound.reset();
    owned = check_pending = retry_done = false;
    started_at.reset();
  };
  if (!wait(*stop, w.first)) return;
  while (!stop->load()) {
    const ReplaySettings s = commands::load_settings();
    if (!wanted(s)) {
      if (check_pending) commands::stop_session(*state);
      log("info", "进程守护退出：开关已关或回放源不再是进程");
      return;
    }
    const std::string current = std::get<media::ProcessSource>(*s.source).executable;
    const auto match = media::process_source::find_processes_by_name(current);
    const bool running = is_running(session::status(*state->shared).phase);
    const bool same_name = previous && name_key(*previous) == name_key(current);
    auto start = [&] {
      if (start_buffer(state, std::nullopt)) {
        log("info", fmt::format("目标进程 {} 在运行，已自动开启回放", current));
        bound = match;
        owned = check_pending = true;
        retry_done = false;
        started_at = Clock::now();
      } else {
        forget();
      }
    };
    if (same_name && match) {
      if (!running) {
        start();
      } else if (!(bound && *bound == *match) && owned) {
        commands::stop_session(*state);
        start();
      }
    } else if (running && owned) {
      commands::stop_session(*state);
      forget();
    }
    previous = current;
    if (check_pending && !retry_done && started_at && Clock::now() - *started_at >= w.retry) {
      const ReplayStatus st = session::status(*state->shared);
      if (st.buffered_seconds <= 0 && st.phase != ReplayPhase::error) {
        retry_done = true;
        log("warn", "自动开启后缓冲仍为 0（窗口采集可能拿不到帧），改用显示器重试一次");
        commands::stop_session(*state);
        std::optional<media::RecorderSource> display;
        if (auto outs = media::capture::desktop_capture::enumerate_outputs(); outs && !outs->empty()) {
          auto it = std::find_if(outs->begin(), outs->end(), [](const auto& o) { return o.primary; });
          const auto& o = it != outs->end() ? *it : outs->front();
          display = media::DisplaySource{o.index, o.device_name};
        }
        if (start_buffer(state, display)) {
          started_at = Clock::now();
        } else {
          started_at.reset();
          owned = check_pending = false;
        }
      }
    }
    if (!wait(*stop, w.poll)) return;
  }
}

void apply_to(std::shared_ptr<ReplayState> state) {
  const bool want = wanted(commands::load_settings());
  ignore_failure(g_slot.with([&](std::optional<Watch>& slot) {
    if (want && !slot) {
      auto stop = std::make_shared<std::atomic<bool>>(false);
      auto t = threads::spawn("replay-process-watch", [state, stop] { run(state, stop); });
      if (!t) return;
      slot = Watch{stop, std::move(*t)};
      log("info", "进程守护已启动（绑定进程 + 自动开启）");
    } else if (!want && slot) {
      slot->stop->store(true);
      slot->thread.join();
      slot.reset();
      log("info", "进程守护已停止");
    }
  }),
                 "replay", "a poisoned watch leaves the game watch as it was");
}

void apply(::varo::commands::AppHandle& app) { apply_to(commands::state_of(app)); }

#ifdef VARO_TEST_BUILD
void testing::set_timings(Timings t) {
  std::lock_guard lk(g_timings_mu);
  g_timings = t;
}
#endif

}  // namespace varo::replay::process_watch
