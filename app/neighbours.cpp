#include "app/neighbours.hpp"

#include "app/autostart.hpp"
#include "app/watchdog.hpp"
#include "crosshair/lifecycle.hpp"
#include "display/lifecycle.hpp"
#include "gamecfg/lifecycle.hpp"
#include "maintenance/lifecycle.hpp"
#include "media/encode/children.hpp"
#include "performance/lifecycle.hpp"
#include "recorder/lifecycle.hpp"
#include "replay/lifecycle.hpp"
#include "share/lifecycle.hpp"
#include "share/player/player_window.hpp"

namespace varo::app {

namespace {
Neighbours make_default() {
  namespace perf = performance;
  Neighbours n;
  n.log_upload_startup = [](std::string v) { log_upload::start_startup_task(std::move(v)); };
  n.reap_stale = [] { media::encode::children::reap_stale(); };
  n.recover_recordings = [](commands::AppHandle& a) { recorder::init(a); };
  n.replay_autostart_settings = [] {
    auto s = replay::commands::load_startup_settings();
    return std::make_pair(s.auto_start, s.source);
  };
  n.replay_autostart = [](commands::AppHandle& a) { replay::commands::autostart(a); };
  n.replay_process_watch = [](commands::AppHandle& a) { replay::process_watch::apply(a); };
  n.watchdog = [] { watchdog::run(); };
  n.profile_reconcile = [] { profile_cfg::lock_watcher(); };
  n.color_filter_recover = [] { display::startup_recover(); };
  n.autostart_repair = [] { autostart::self_repair(); };
  n.auto_mode_task = [](commands::AppHandle& a) { perf::start_auto_mode_task(a); };
  n.crosshair_init = [](commands::AppHandle& a) { crosshair::init(a); };
  n.advanced_color_status = [] { return display::advanced_color_active(); };
  n.player_window_event = [](commands::AppHandle& a, const std::string& label, shell::WindowEventKind kind) {
    return share::player_window::on_player_window_closed(a, label, kind);
  };
  n.overlay_closed_by_user = [] { crosshair::on_overlay_closed_by_user(); };
  n.take_display_awake = [] { return perf::execution_state::DISPLAY_AWAKE_HELD.exchange(false); };
  n.set_display_awake = [](bool on) { return perf::execution_state::set_display_awake(on); };
  n.lock_transactions = [](std::chrono::milliseconds t) { return perf::runtime::transactions_lock().try_lock_for(t); };
  n.unlock_transactions = [] { perf::runtime::transactions_lock().unlock(); };
  n.restore_active = [](commands::AppHandle& a, const std::string& summary) {
    return perf::runtime::restore_active(a, summary);
  };
  n.release_suppressed = [](commands::AppHandle& a) -> Result<std::size_t> {
    auto state = VARO_TRY(perf::auto_mode::load_suppression_state());
    const std::size_t count = state.entries.size();
    if (count == 0) return 0;
    VARO_TRY(perf::auto_mode::restore_suppressed(a, state, true));
    // A release that left nothing has deleted the journal; only what remains is stored again.
    if (!state.entries.empty()) VARO_TRY(perf::auto_mode::save_suppression_state(state));
    return count - state.entries.size();
  };
  n.stop_share_session = [] { return share::stop_active_session_now(); };
  n.end_parked_tunnel = [] { return share::end_parked_tunnel(); };
  return n;
}
}  // namespace

Neighbours& neighbours() {
  static Neighbours n = make_default();
  return n;
}

}  // namespace varo::app
