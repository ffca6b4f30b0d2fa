#include <gtest/gtest.h>

#include "app/app_handle.hpp"
#include "app/neighbours.hpp"
#include "app/run_events.hpp"
#include "app/tests/shell_fixture.hpp"
#include "app/tray.hpp"
#include "core/applog.hpp"
#include "core/shutdown.hpp"
#include "core/testing/temp_dir.hpp"

using namespace varo;
using namespace varo::app;
using varo::testing::ScopedEnv;
using varo::testing::TempDir;

namespace {

class Quit : public varo::app::testing::ShellFixture {
 protected:
  void SetUp() override {
    saved = neighbours();
    auto& n = neighbours();
    n.take_display_awake = [this] {
      steps.push_back("take-display-awake");
      return display_held;
    };
    n.set_display_awake = [this](bool on) -> Status {
      steps.push_back(on ? "display-on" : "display-off");
      return {};
    };
    n.lock_transactions = [this](std::chrono::milliseconds) {
      steps.push_back("lock");
      return lock_ok;
    };
    n.unlock_transactions = [this] { steps.push_back("unlock"); };
    n.restore_active = [this](commands::AppHandle&, const std::string& summary) -> Result<RestoreOutcome> {
      steps.push_back("restore:" + summary);
      return restore;
    };
    n.release_suppressed = [this](commands::AppHandle&) -> Result<std::size_t> {
      steps.push_back("release");
      return released;
    };
    n.stop_share_session = [this] {
      steps.push_back("stop-share");
      return true;
    };
    n.end_parked_tunnel = [this] {
      steps.push_back("end-tunnel");
      return true;
    };
    add_window("main", 1000, 700);
    sh.set_run_event_handler([this](const shell::RunEvent& ev) {
      steps.push_back(ev.kind == shell::RunEventKind::ExitRequested ? "exit-requested" : "exit");
      on_run_event(app, ev);
    });
  }
  void TearDown() override { neighbours() = saved; }
  // The log writer keeps the folder it found at the program's start: this test's lines are what
  // was added there since the test began.
  std::string whole_log() {
    applog::flush_writer(applog::Queue::File, std::chrono::milliseconds(500));
    auto logs = applog::writer_logs_dir();
    return logs ? varo::testing::read_file(*logs / applog::kMainFile) : std::string();
  }
  std::string log_text() {
    std::string all = whole_log();
    return all.size() >= log_start ? all.substr(log_start) : all;
  }

  std::size_t log_start = whole_log().size();

  Neighbours saved;
  std::vector<std::string> steps;
  bool display_held = true;
  bool lock_ok = true;
  Result<RestoreOutcome> restore = RestoreOutcome{3, "系统原值已恢复"};
  Result<std::size_t> released = std::size_t{2};
};

}  // namespace

TEST_F(Quit, StepsRunInOrderAndExitWithZero) {
  on_tray_menu_event(app, "quit");
  std::vector<std::string> want = {
      "take-display-awake", "display-off",    "lock", "restore:系统原值已恢复", "release", "unlock", "stop-share",
      "end-tunnel",         "exit-requested", "exit"};
  EXPECT_EQ(steps, want);
  EXPECT_TRUE(app_exiting());
  EXPECT_EQ(sh.exit_code(), 0);
  // The exit request saved the main window's size; the exit wrote the session-end line last.
  EXPECT_EQ(varo::testing::read_file(dir.path() / "com.varotoolkit.desktop" / "window-bounds.json"),
            R"({"width":1000,"height":700})");
  std::string log = log_text();
  EXPECT_NE(log.find("退出前已恢复系统原值（3 项）：系统原值已恢复"), std::string::npos) << log;
  EXPECT_NE(log.find("退出前已释放 2 个后台压制条目"), std::string::npos) << log;
  auto end = log.rfind("本次会话结束（正常退出）");
  ASSERT_NE(end, std::string::npos) << log;
  EXPECT_EQ(log.find('\n', end), log.size() - 1) << "the session-end line is the last line";
}

TEST_F(Quit, FailuresAreLoggedAndNeverStopTheExit) {
  display_held = false;
  restore = fail("还原注册表失败");
  released = fail("压制状态文件损坏");
  on_tray_menu_event(app, "quit");
  std::vector<std::string> want = {"take-display-awake", "lock",       "restore:系统原值已恢复", "release", "unlock",
                                   "stop-share",         "end-tunnel", "exit-requested",         "exit"};
  EXPECT_EQ(steps, want);
  std::string log = log_text();
  EXPECT_NE(log.find("退出前恢复性能事务失败：还原注册表失败"), std::string::npos) << log;
  EXPECT_NE(log.find("退出前释放后台压制失败：压制状态文件损坏"), std::string::npos) << log;
}

TEST_F(Quit, NothingToRestoreLogsNothing) {
  restore = fail("没有可恢复的性能事务");
  released = std::size_t{0};
  on_tray_menu_event(app, "quit");
  std::string log = log_text();
  EXPECT_EQ(log.find("退出前"), std::string::npos) << log;
  EXPECT_EQ(sh.exit_code(), 0);
}

TEST_F(Quit, StuckTransactionLockIsSkippedAfterBoundedWait) {
  lock_ok = false;
  on_tray_menu_event(app, "quit");
  std::vector<std::string> want = {"take-display-awake", "display-off",    "lock", "stop-share",
                                   "end-tunnel",         "exit-requested", "exit"};
  EXPECT_EQ(steps, want);
  EXPECT_NE(log_text().find("退出前等待性能事务锁超时"), std::string::npos);
  EXPECT_EQ(sh.exit_code(), 0);
}

TEST_F(Quit, TrayIconAndMenuOnlyReactToTheirTriggers) {
  auto* w = sh.window("main");
  struct Case {
    shell::TrayIconEvent ev;
    bool shows;
  } cases[] = {
      {{shell::TrayIconEventKind::Click, shell::MouseButton::Left, shell::ButtonState::Up}, true},
      {{shell::TrayIconEventKind::Click, shell::MouseButton::Left, shell::ButtonState::Down}, false},
      {{shell::TrayIconEventKind::Click, shell::MouseButton::Right, shell::ButtonState::Up}, false},
      {{shell::TrayIconEventKind::DoubleClick, shell::MouseButton::Left, shell::ButtonState::Up}, false},
      {{shell::TrayIconEventKind::Enter, shell::MouseButton::Left, shell::ButtonState::Up}, false},
  };
  for (const auto& c : cases) {
    w->visible = false;
    on_tray_icon_event(app, c.ev);
    EXPECT_EQ(w->visible, c.shows);
  }
  w->visible = false;
  on_tray_menu_event(app, "Quit");
  on_tray_menu_event(app, "other");
  EXPECT_FALSE(w->visible);
  EXPECT_TRUE(steps.empty());
  on_tray_menu_event(app, "show");
  EXPECT_TRUE(w->visible);
}
