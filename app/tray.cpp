#include "app/tray.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "app/neighbours.hpp"
#include "app/window_events.hpp"
#include "core/applog.hpp"
#include "core/ignore.hpp"
#include "core/shutdown.hpp"

namespace varo::app {

void on_tray_icon_event(commands::AppHandle& app, const shell::TrayIconEvent& ev) {
  if (ev.kind == shell::TrayIconEventKind::Click && ev.button == shell::MouseButton::Left &&
      ev.state == shell::ButtonState::Up)
    show_main_window(app);
}

void on_tray_menu_event(commands::AppHandle& app, const std::string& id) {
  if (id == "show") show_main_window(app);
  if (id == "quit") run_quit_sequence(app);
}

void run_quit_sequence(commands::AppHandle& app) {
  auto& n = neighbours();
  set_app_exiting();

  if (n.take_display_awake())
    ignore_failure(n.set_display_awake(false), "performance",
                   "the program is quitting; the system ends the display request with the process");

  // A lock held by a stuck operation must not keep the program from ending: after a bounded wait
  // the restore steps are skipped with a warning and the rest of the sequence goes on.
  if (n.lock_transactions(kQuitLockWait)) {
    if (auto r = n.restore_active(app, "系统原值已恢复")) {
      if (r->restored != 0)
        applog::log("info", "performance", fmt::format("退出前已恢复系统原值（{} 项）：{}", r->restored, r->summary));
    } else if (r.error().find("没有可恢复") == std::string::npos) {
      applog::log("warn", "performance", fmt::format("退出前恢复性能事务失败：{}", r.error()));
    }
    if (auto r = n.release_suppressed(app)) {
      if (*r > 0) applog::log("info", "performance", fmt::format("退出前已释放 {} 个后台压制条目", *r));
    } else {
      applog::log("warn", "performance", fmt::format("退出前释放后台压制失败：{}", r.error()));
    }
    n.unlock_transactions();
  } else {
    applog::log("warn", "performance",
                fmt::format("退出前等待性能事务锁超时（{} 毫秒），跳过恢复系统原值", kQuitLockWait.count()));
  }

  ignore_failure(n.stop_share_session(), "share", "the program is quitting; the share's helper ends with it");
  ignore_failure(n.end_parked_tunnel(), "share", "the program is quitting; the tunnel's helper ends with it");

  auto* sh = app.shell();
  if (!sh || !sh->request_exit(0)) {
    std::fflush(stdout);
    std::_Exit(0);
  }
}

}  // namespace varo::app
