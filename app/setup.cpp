#include "app/setup.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "app/icon_cache.hpp"
#include "app/neighbours.hpp"
#include "app/startup_env.hpp"
#include "app/tray.hpp"
#include "app/window_bounds.hpp"
#include "app/window_events.hpp"
#include "core/applog.hpp"
#include "core/atomic_file.hpp"
#include "core/events.hpp"
#include "core/ignore.hpp"
#include "core/paths.hpp"
#include "core/shutdown.hpp"
#include "core/threads.hpp"
#include "maintenance/update/update_cache.hpp"
#include "matches/store.hpp"
#include "platform/data_protection.hpp"

namespace varo::app {

bool is_hidden_autostart(const std::vector<std::string>& args) {
  auto has = [&](std::string_view a) { return std::find(args.begin(), args.end(), a) != args.end(); };
  return has("--autostart") && has("--hidden");
}

namespace {
// Runs a neighbour's blocking body on its own detached thread; failures to start are quiet unless
// `on_fail` says otherwise.
void start_thread(const char* name, std::function<void()> body, std::function<void()> on_fail = {}) {
  auto t = threads::spawn(name, std::move(body));
  if (t) t->detach();
  else if (on_fail) on_fail();
}
// The same for a body that uses the app: it is joined when the app's states close, so it never
// runs on after the app is gone.
void start_app_thread(ShellApp& app, const char* name, std::function<void()> body) {
  auto t = threads::spawn(name, std::move(body));
  if (!t) return;
  auto held = std::make_shared<threads::Thread>(std::move(*t));
  app.states().on_close([held] { held->join(); });
}
}  // namespace

runtime::Task<void> auto_stats_snapshot_task(commands::AppHandle* app) {
  while (!app_exiting()) {
    co_await runtime::sleep_for(std::chrono::seconds(1800));
    if (app_exiting()) break;
    auto* sh = app->shell();
    if (sh && sh->has_window("main")) events::emit_to("main", "auto-stats-snapshot", nullptr);
  }
}

namespace {

// Working files that a killed or failed write left in the program's own folders (and their direct
// subfolders); a minute's age keeps a write still in progress out of reach.
void sweep_own_working_files() {
  std::size_t removed = 0;
  for (const auto& dir :
       {paths::app_local_dir(), paths::app_roaming_dir(), paths::product_local_dir(), paths::product_roaming_dir()}) {
    if (!dir) continue;
    removed += atomic_file::sweep_stale_working_files(*dir, std::chrono::seconds(60));
    std::error_code ec;
    for (std::filesystem::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      if (it->is_directory(e2) && !it->is_symlink(e2))
        removed += atomic_file::sweep_stale_working_files(it->path(), std::chrono::seconds(60));
    }
  }
  // The match store's folder may lie anywhere (VARO_MATCH_DATA_DIR) and names its files its own way.
  removed += matches::store::remove_stale_working_files();
  if (removed > 0) applog::log("info", "applog", fmt::format("已清理 {} 个残留的临时文件", removed));
}

}  // namespace

Status setup_app(ShellApp& app, const SetupInputs& in) {
  auto& n = neighbours();
  const std::string& version = app.version();

  check_previous_session();
  log_start_line(version);
  startup_env::log_environment(version, in.webview_version);
  refresh_icon_cache(version, paths::app_local_dir());
  n.log_upload_startup(version);

  start_thread("reap-stale", [&n] { n.reap_stale(); });
  start_app_thread(app, "recover-recordings", [&n, &app] { n.recover_recordings(app); });

  auto [auto_start, source] = n.replay_autostart_settings();
  if (auto_start && !source) {
    applog::log("warn", "replay", "autoStart 已开但未选择回放源，跳过自动开启");
  } else if (auto_start) {
    applog::log("info", "replay", "autoStart：启动回放会话");
    start_app_thread(app, "replay-autostart", [&n, &app] { n.replay_autostart(app); });
  }
  n.replay_process_watch(app);

  start_thread(
      "watchdog", [&n] { n.watchdog(); }, [] { applog::log("warn", "watchdog", "心跳线程启动失败，本轮不监测"); });
  start_thread("profile-reconcile", [&n] { n.profile_reconcile(); });
  start_thread("color-filter-recover", [&n] { n.color_filter_recover(); });

  shell::Shell& sh = app.window_shell();
  shell::TraySpec tray;
  tray.id = "main-tray";
  tray.tooltip = "Varo Vodorez";
  tray.icon_png = in.icon_png;
  tray.menu = {{"show", "显示 Varo Vodorez"}, {"quit", "退出"}};
  tray.on_menu = [&app](const std::string& id) { on_tray_menu_event(app, id); };
  tray.on_icon = [&app](const shell::TrayIconEvent& ev) { on_tray_icon_event(app, ev); };
  VARO_TRY(sh.create_tray(tray));
  // An installed update ends the program the way the tray's quit does, so what it changed in the
  // system is given back before the watchdog starts the new version.
  update_cache::set_exit_handler(
      [&app](commands::AppHandle&) { app.window_shell().post([&app] { run_quit_sequence(app); }); });

  if (sh.has_window("main")) {
    window_bounds::restore(sh, "main");
    if (!is_hidden_autostart(in.args)) {
      if (auto s = sh.show("main"); !s)
        applog::log("warn", "window", fmt::format("启动时显示主窗口失败：{}", s.error()));
      if (auto s = sh.unminimize("main"); !s)
        applog::log("warn", "window", fmt::format("启动时解除最小化失败：{}", s.error()));
      ignore_failure(sh.set_focus("main"), "window", "the window is shown; focus is only a courtesy");
    }
  }

  boost::asio::post(runtime::blocking_pool(), [&n] { n.autostart_repair(); });
  boost::asio::post(runtime::blocking_pool(), [] { sweep_own_working_files(); });
  // Decides where the data-protection key lives before the page first asks for a secret, so the
  // keyring's answer is never awaited on the UI thread.
  boost::asio::post(runtime::blocking_pool(), [] {
    ignore_failure(platform::data_protection::key_home(), "app",
                   "only decides early where the key lives; the first secret asks again and reports its failure");
  });
  n.auto_mode_task(app);
  runtime::spawn(window_state::visibility_watcher(&app));
  n.crosshair_init(app);
  runtime::spawn(auto_stats_snapshot_task(&app));
  // The window is up: a watchdog waiting on this version's start may end.
  boost::asio::post(runtime::blocking_pool(), [] { update_cache::report_started(); });
  return {};
}

}  // namespace varo::app
