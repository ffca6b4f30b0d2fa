#include "crosshair/foreground.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/events.hpp"
#include "core/ignore.hpp"
#include "core/procfs.hpp"
#include "core/shutdown.hpp"
#include "core/text.hpp"
#include "crosshair/overlay.hpp"
#include "platform/shell.hpp"

namespace varo::crosshair {

namespace {

void log(std::string_view level, const std::string& message) { applog::log(level, "crosshair", message); }

// One count for the three field locks, never reset: its warning goes out at the 1st, 60th, 120th….
std::atomic<std::uint64_t> g_poisoned_skips{0};
std::atomic<int> g_loops_running{0};

json opt_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// The overlay window against the configuration; false when this cycle ends here.
bool reconcile_overlay(commands::AppHandle& app, CrosshairState& state, shell::Shell* sh) {
  const auto wanted = state.config.with([](CrosshairConfig& c) { return c.overlay_wanted(); });
  if (!wanted) {
    log("warn", "前台线程：config 锁中毒，跳过本轮对账");
    return false;
  }
  const bool window = sh && sh->has_window(kOverlayLabel);
  if (window && !*wanted) {
    log("warn", "对账：配置为关但 overlay 窗口健在，销毁之");
    remove_overlay(app);
    return false;
  }
  if (window && *wanted) ensure_click_through(app, "watch");
  if (!window && *wanted) {
    log("warn", "对账：配置为开但 overlay 窗口缺失，重建之");
    if (auto r = ensure_overlay(app); !r) log("warn", fmt::format("对账重建失败：{}", r.error()));
  }
  return true;
}

// The games the setting ignores in front and those it binds a crosshair of their own to, folded.
struct GameLists {
  std::vector<std::string> ignore, bound;
};

GameLists game_lists(CrosshairState& state) {
  GameLists lists;
  ignore_failure(state.config.with([&](CrosshairConfig& c) {
    for (const auto& raw : c.ignoreForeground) {
      std::string name = normalize_exe_name(raw);
      if (!name.empty()) lists.ignore.push_back(fold_game_name(std::move(name)));
    }
    for (const auto& [name, _] : c.perGame) lists.bound.push_back(fold_game_name(name));
  }),
                 "crosshair", "a poisoned setting leaves the lists empty: nothing is ignored or bound this cycle");
  return lists;
}

// The game counted as in front, and the image of the window truly in front.
struct FrontWindow {
  std::optional<std::string> exe, raw;
};

FrontWindow front_window(Desktop* desktop, const GameLists& lists, ForegroundWatch& watch) {
  FrontWindow front;
  const auto fg = desktop ? desktop->foreground_window() : std::nullopt;
  const auto pid = fg ? desktop->window_pid(*fg) : std::nullopt;
  const auto image = pid && *pid != 0 ? desktop->image_name(*pid) : std::nullopt;
  if (!image) return front;
  front.raw = image;
  const WindowFacts f = desktop->window_facts(*fg);
  const bool hidden = !f.viewable || f.minimised || f.input_empty || f.zero_size || f.other_desktop;
  const std::string folded = fold_game_name(*image);
  const bool ignored = std::find(lists.ignore.begin(), lists.ignore.end(), folded) != lists.ignore.end();
  if (hidden || ignored) {
    // A bound game stays in front while it still runs with a window shown.
    if (watch.last_bound) {
      const auto& [held_name, held_pid] = *watch.last_bound;
      if (desktop->image_name(held_pid) == held_name && has_visible_window(*desktop, held_pid)) front.exe = held_name;
      else watch.last_bound.reset();
    }
  } else {
    front.exe = image;
    if (std::find(lists.bound.begin(), lists.bound.end(), fold_game_name(normalize_exe_name(*image))) !=
        lists.bound.end())
      watch.last_bound = std::make_pair(*image, *pid);
    else watch.last_bound.reset();
  }
  return front;
}

struct Recorded {
  bool changed = false, resized = false;
};

// Records all three fields at once in their fixed order; none when a lock is poisoned.
std::optional<Recorded> record_foreground(CrosshairState& state, const FrontWindow& front,
                                          const std::optional<std::string>& resolution) {
  Recorded out;
  auto a = state.foreground_exe.poisoned(), b = state.raw_foreground_exe.poisoned(), c = state.resolution.poisoned();
  if (a || b || c) {
    const auto n = ++g_poisoned_skips;
    if (n == 1 || n % 60 == 0)
      log("warn", fmt::format("前台线程：{} 锁中毒，已跳拍 {} 次",
                              a   ? "foreground"
                              : b ? "raw_foreground"
                                  : "resolution",
                              n));
    return std::nullopt;
  }
  constexpr std::string_view kSkipped = "the lock was checked just above; a holder failing meanwhile skips one cycle";
  ignore_failure(state.foreground_exe.with([&](std::optional<std::string>& fe) {
    ignore_failure(state.raw_foreground_exe.with([&](std::optional<std::string>& rf) {
      ignore_failure(state.resolution.with([&](std::optional<std::string>& rs) {
        out.changed = fe != front.exe || rf != front.raw || rs != resolution;
        out.resized = rs != resolution;
        fe = front.exe;
        rf = front.raw;
        rs = resolution;
      }),
                     "crosshair", kSkipped);
    }),
                   "crosshair", kSkipped);
  }),
                 "crosshair", kSkipped);
  return out;
}

void fit_overlay_to_screen(commands::AppHandle& app, shell::Shell& sh, Desktop& desktop) {
  auto m = desktop.primary_monitor();
  if (!m || !*m) return;
  ignore_failure(sh.set_position(kOverlayLabel, (*m)->x, (*m)->y), "crosshair",
                 "the overlay keeps its old place until the next change of the screen");
  ignore_failure(sh.set_inner_size(kOverlayLabel, shell::Size{(*m)->width, (*m)->height}), "crosshair",
                 "the overlay keeps its old size until the next change of the screen");
  ensure_click_through(app, "resize");
}

}  // namespace

std::optional<std::string> process_image_name(std::uint32_t pid) {
  auto name = procfs::windows_image_name(pid);
  if (!name) return std::nullopt;
  return text::ascii_lower(*name);
}

bool visible_window_probe(Desktop& desktop, std::uint32_t window, WindowProbe& probe) {
  const WindowFacts f = desktop.window_facts(window);
  if (!f.viewable || f.minimised) return true;
  const auto pid = desktop.window_pid(window);
  if (!pid || *pid != probe.pid) return true;
  probe.found = true;
  return false;
}

bool has_visible_window(Desktop& desktop, std::uint32_t pid) {
  WindowProbe probe{pid, false};
  for (std::uint32_t w : desktop.top_level_windows())
    if (!visible_window_probe(desktop, w, probe)) break;
  return probe.found;
}

std::optional<std::string> primary_resolution(Desktop& desktop) {
  auto m = desktop.primary_monitor();
  if (!m || !*m) return std::nullopt;
  return fmt::format("{}x{}", (*m)->width, (*m)->height);
}

std::optional<std::string> primary_resolution(commands::AppHandle& app) {
  auto state = crosshair_state(app);
  if (!state || !state->desktop) return std::nullopt;
  return primary_resolution(*state->desktop);
}

void foreground_cycle(commands::AppHandle& app, CrosshairState& state, ForegroundWatch& watch) {
  shell::Shell* sh = app.shell();
  Desktop* desktop = state.desktop.get();

  if (!reconcile_overlay(app, state, sh)) return;
  const GameLists lists = game_lists(state);
  const FrontWindow front = front_window(desktop, lists, watch);
  const auto resolution = desktop ? primary_resolution(*desktop) : std::nullopt;

  const auto recorded = record_foreground(state, front, resolution);
  if (!recorded) return;
  if (recorded->changed)
    events::emit_to(
        "main", "crosshair-foreground",
        json{{"exe", opt_json(front.exe)}, {"rawExe", opt_json(front.raw)}, {"resolution", opt_json(resolution)}});

  auto copy = state.config.get();
  if (!copy) return;
  if (recorded->resized && sh && sh->has_window(kOverlayLabel) && desktop) fit_overlay_to_screen(app, *sh, *desktop);
  sync_overlay_visibility(app, state, *copy, front.exe);
  if (recorded->changed && copy->shows_for(front.exe)) {
    ignore_failure(emit_config(app, kOverlayLabel, overlay_config(state, *copy)), "crosshair",
                   "the overlay reads the whole setting again at its next change");
    reshape_overlay(app);
  }
}

int foreground_loops_running() { return g_loops_running.load(); }

void foreground_loop(commands::AppHandle& app, threads::StopSignal& stop) {
  log("info", "前台对账线程：已启动");
  ++g_loops_running;
  struct Leaving {
    ~Leaving() { --g_loops_running; }
  } leaving;
  ForegroundWatch watch;
  std::uint64_t cycles = 0, requests_at = 0;
  while (true) {
    if (stop.wait_for(std::chrono::seconds(1)) || app_exiting()) return;
    auto state = crosshair_state(app);
    if (!state) continue;
    // A failure inside one cycle must not end the watcher for the rest of the run.
    ignore_failure(fatal::run_guarded([&] { foreground_cycle(app, *state, watch); }), "crosshair",
                   "the guard has logged what failed; the watcher goes on with the next cycle");
    // What the watcher costs the display server, every 30 cycles (the debug log only).
    if (++cycles % 30 == 0 && state->desktop) {
      const std::uint64_t now = state->desktop->requests_sent();
      if (requests_at != 0)
        log("debug", fmt::format("前台线程：每轮 X 请求 {:.1f} 次（近 30 轮）",
                                 static_cast<double>(now - requests_at - 2) / 30));
      requests_at = now;
    }
  }
}

}  // namespace varo::crosshair
