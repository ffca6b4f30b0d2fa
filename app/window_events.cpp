#include "app/window_events.hpp"

#include "app/neighbours.hpp"
#include "app/window_bounds.hpp"
#include "core/applog.hpp"
#include "core/events.hpp"
#include "core/ignore.hpp"
#include "core/shutdown.hpp"

namespace varo::app {

void show_main_window(commands::AppHandle& app) {
  auto* sh = app.shell();
  if (!sh || !sh->has_window("main")) return;
  ignore_failure(sh->show("main"), "window", "nobody waits for the answer; the next activation shows the window again");
  ignore_failure(sh->unminimize("main"), "window",
                 "nobody waits for the answer; the next activation shows the window again");
  ignore_failure(sh->set_focus("main"), "window", "the window is shown; focus is only a courtesy");
}

namespace {

void tell_minimised_once() {
  static std::atomic<bool> told{false};
  if (told.exchange(true)) return;
  applog::log("info", "app", std::string(kClosedToTaskBar));
  events::emit_all("app-close-minimized", std::string(kClosedToTaskBar));
}

}  // namespace

void on_window_event(commands::AppHandle& app, const std::string& label, shell::WindowEvent& ev) {
  auto& n = neighbours();
  using K = shell::WindowEventKind;
  switch (ev.kind) {
    case K::CloseRequested:
      if (label == "crosshair-overlay") {
        n.overlay_closed_by_user();
        return;  // the overlay closes
      }
      if (n.player_window_event(app, label, ev.kind)) return;  // the share player closes
      if (label == "main") window_bounds::save(app);
      ev.prevent_close = true;
      if (auto* sh = app.shell()) {
        // A hidden main window comes back only through the tray; where no tray shows the icon,
        // the window is minimised instead and can still be reached from the task bar.
        if (label == "main" && !sh->tray_shown()) {
          ignore_failure(sh->minimize(label), "window", "the close was refused; a window left open is still in reach");
          tell_minimised_once();
        } else {
          ignore_failure(sh->hide(label), "window", "the close was refused; a window left open is still in reach");
        }
      }
      return;
    case K::Resized:
      if (label == "main") window_bounds::on_main_resized(app);
      n.player_window_event(app, label, ev.kind);
      return;
    default: n.player_window_event(app, label, ev.kind); return;
  }
}

namespace window_state {

std::atomic<bool> LAST_MAIN_ENGAGED{true};

void check_visibility_once(commands::AppHandle& app) {
  bool now = main_window_engaged(app);
  bool before = LAST_MAIN_ENGAGED.exchange(now);
  if (now == before) return;
  auto* sh = app.shell();
  if (sh && sh->has_window("main")) events::emit_all("app-window-visibility", now);
}

runtime::Task<void> visibility_watcher(commands::AppHandle* app) {
  while (!app_exiting()) {
    co_await runtime::sleep_for(std::chrono::seconds(1));
    if (app_exiting()) break;
    check_visibility_once(*app);
  }
}

}  // namespace window_state

}  // namespace varo::app
