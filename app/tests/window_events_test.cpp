#include <gtest/gtest.h>

#include "app/app_handle.hpp"
#include "app/neighbours.hpp"
#include "app/tests/shell_fixture.hpp"
#include "app/window_events.hpp"
#include "core/events.hpp"
#include "core/testing/temp_dir.hpp"

using namespace varo;
using namespace varo::app;
using varo::testing::ScopedEnv;
using varo::testing::TempDir;

namespace {

class WindowEvents : public varo::app::testing::ShellFixture {
 protected:
  void SetUp() override {
    for (const char* label : {"main", "crosshair-overlay", "share-player"}) add_window(label, 1000, 700, true);
    sh.set_window_event_handler([this](const std::string& l, shell::WindowEvent& ev) { on_window_event(app, l, ev); });
    saved_overlay = neighbours().overlay_closed_by_user;
    neighbours().overlay_closed_by_user = [this] { ++overlay_closes; };
    events::set_sink(recorder);
    window_state::LAST_MAIN_ENGAGED = true;
  }
  void TearDown() override {
    neighbours().overlay_closed_by_user = saved_overlay;
    events::set_sink(nullptr);
  }
  std::vector<events::RecordingSink::Event> visibility_events() {
    std::vector<events::RecordingSink::Event> out;
    for (auto& e : recorder->take())
      if (e.name == "app-window-visibility") out.push_back(e);
    return out;
  }
  std::shared_ptr<events::RecordingSink> recorder = std::make_shared<events::RecordingSink>();
  std::function<void()> saved_overlay;
  int overlay_closes = 0;
};

}  // namespace

TEST_F(WindowEvents, ClosingEachWindow) {
  EXPECT_TRUE(sh.deliver("main", {shell::WindowEventKind::CloseRequested}).prevent_close);
  EXPECT_FALSE(sh.window("main")->visible);
  EXPECT_EQ(varo::testing::read_file(dir.path() / "com.varotoolkit.desktop" / "window-bounds.json"),
            R"({"width":1000,"height":700})");

  EXPECT_FALSE(sh.deliver("share-player", {shell::WindowEventKind::CloseRequested}).prevent_close);
  EXPECT_TRUE(sh.window("share-player")->visible);

  EXPECT_FALSE(sh.deliver("crosshair-overlay", {shell::WindowEventKind::CloseRequested}).prevent_close);
  EXPECT_EQ(overlay_closes, 1);
}

TEST_F(WindowEvents, ClosingMinimisedMainHidesWithoutSaving) {
  sh.window("main")->minimized = true;
  EXPECT_TRUE(sh.deliver("main", {shell::WindowEventKind::CloseRequested}).prevent_close);
  EXPECT_FALSE(sh.window("main")->visible);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "com.varotoolkit.desktop" / "window-bounds.json"));
}

TEST_F(WindowEvents, ClosingMainWhereNoTrayShowsMinimisesItAndSaysWhyOnce) {
  sh.set_tray_shown(false);
  for (int i = 0; i < 2; ++i) {
    sh.window("main")->minimized = false;
    EXPECT_TRUE(sh.deliver("main", {shell::WindowEventKind::CloseRequested}).prevent_close);
    EXPECT_TRUE(sh.window("main")->visible);
    EXPECT_TRUE(sh.window("main")->minimized);
  }
  int told = 0;
  for (auto& e : recorder->take())
    if (e.name == "app-close-minimized") {
      ++told;
      EXPECT_EQ(e.payload, std::string(kClosedToTaskBar));
    }
  EXPECT_EQ(told, 1);
}

TEST_F(WindowEvents, MovingSavesNothing) {
  sh.deliver("main", {shell::WindowEventKind::Moved});
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "com.varotoolkit.desktop" / "window-bounds.json"));
}

TEST_F(WindowEvents, VisibilityChangesAreAnnouncedOnce) {
  window_state::check_visibility_once(app);
  EXPECT_TRUE(visibility_events().empty()) << "a window visible from the start causes no event";

  sh.window("main")->minimized = true;
  window_state::check_visibility_once(app);
  window_state::check_visibility_once(app);
  auto ev = visibility_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].target, "*");
  EXPECT_EQ(ev[0].payload, false);

  sh.window("main")->minimized = false;
  sh.window("main")->visible = false;
  window_state::check_visibility_once(app);
  EXPECT_TRUE(visibility_events().empty()) << "hidden is still not engaged";

  sh.window("main")->visible = true;
  window_state::check_visibility_once(app);
  ev = visibility_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload, true);
}

TEST_F(WindowEvents, EngagedFallbacks) {
  sh.fail_queries(true);
  EXPECT_TRUE(window_state::main_window_engaged(app));
  sh.fail_queries(false);
  ASSERT_TRUE(sh.destroy_window("main"));
  EXPECT_TRUE(window_state::main_window_engaged(app));
}

TEST_F(WindowEvents, ShowMainWindowRestoresAndFocuses) {
  auto* w = sh.window("main");
  w->visible = false;
  w->minimized = true;
  sh.fail_op("show");  // a failing step does not stop the next ones
  show_main_window(app);
  EXPECT_TRUE(w->focused);
  EXPECT_FALSE(w->minimized);
}
