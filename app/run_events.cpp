/*
 * Ends a session in two stages: a requested exit stores the window bounds, and the final exit
 * writes its log line before flushing the writers that exist.
 */
#include "app/run_events.hpp"

#include <chrono>

#include "app/window_bounds.hpp"
#include "core/applog.hpp"
#include "core/shutdown.hpp"

namespace varo::app {

void on_run_event(commands::AppHandle& app, const shell::RunEvent& ev) {
  using K = shell::RunEventKind;
  if (ev.kind == K::ExitRequested) {
    set_app_exiting();
    window_bounds::save(app);
  } else if (ev.kind == K::Exit) {
    // Set again here so the flag holds even when no exit request came first.
    set_app_exiting();
    applog::write_line_now("info", kSessionEndLine);
    constexpr std::chrono::milliseconds limit{300};
    if (applog::writer_exists(applog::Queue::File)) applog::flush_writer(applog::Queue::File, limit);
    if (applog::writer_exists(applog::Queue::Debug)) applog::flush_writer(applog::Queue::Debug, limit);
  }
}

}  // namespace varo::app
