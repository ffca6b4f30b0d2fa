#include <gtest/gtest.h>

#include <thread>

#include "app/app_handle.hpp"
#include "app/tests/shell_fixture.hpp"
#include "app/window_bounds.hpp"
#include "core/runtime.hpp"
#include "core/testing/temp_dir.hpp"

using namespace varo;
using namespace varo::app;
using varo::testing::ScopedEnv;
using varo::testing::TempDir;
namespace wb = varo::app::window_bounds;

namespace {

class WindowBounds : public varo::app::testing::ShellFixture {
 protected:
  void SetUp() override { add_window("main"); }
  std::filesystem::path file() { return local_dir() / "window-bounds.json"; }
};

}  // namespace

TEST(WindowBoundsParse, LenientAndStrictForms) {
  struct Case {
    const char* text;
    std::optional<wb::WindowBounds> want;
  } cases[] = {
      {R"({"width":1280,"height":800})", wb::WindowBounds{1280, 800}},
      {R"({"height":700,"width":900,"x":5})", wb::WindowBounds{900, 700}},
      {" [1000, 700] \n", wb::WindowBounds{1000, 700}},
      {R"({"width":"900","height":700})", std::nullopt},
      {R"({"width":900})", std::nullopt},
      {R"({"width":900,"height":700,"width":901})", std::nullopt},
      {R"({"width":-900,"height":700})", std::nullopt},
      {R"({"width":900.5,"height":700})", std::nullopt},
      {R"({"width":4294967296,"height":700})", std::nullopt},
      {R"({"width":900,"height":700} x)", std::nullopt},
      {R"({"width":900,"height":700}{})", std::nullopt},
      {"[1000]", std::nullopt},
      {"\xff\xfe{", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(wb::parse(c.text), c.want) << c.text;
  EXPECT_EQ(wb::to_json({1280, 800}), R"({"width":1280,"height":800})");
}

TEST_F(WindowBounds, RestoreClampsToWorkAreaAndAlwaysCentres) {
  struct Case {
    std::string content;
    shell::Size want;
  } cases[] = {
      {R"({"width":3000,"height":2000})", {1920, 1040}},
      {R"({"width":1000,"height":700})", {1000, 700}},
      {R"({"width":200,"height":16384})", {200, 1040}},
      {R"({"width":199,"height":700})", {960, 640}},  // out of range: not applied
      {R"({"width":1000,"height":16385})", {960, 640}},
      {"{corrupt", {960, 640}},
  };
  for (const auto& c : cases) {
    sh.window("main")->size = {960, 640};
    sh.window("main")->centered = false;
    varo::testing::write_file(file(), c.content);
    wb::restore(sh, "main");
    EXPECT_EQ(sh.window("main")->size, c.want) << c.content;
    EXPECT_TRUE(sh.window("main")->centered) << c.content;
  }
}

TEST_F(WindowBounds, SaveWritesOrdinarySizesOnly) {
  sh.window("main")->size = {1000, 700};
  wb::save(app);
  EXPECT_EQ(varo::testing::read_file(file()), R"({"width":1000,"height":700})");

  struct Case {
    bool minimized, maximized;
    shell::Size size;
  } unchanged[] = {{true, false, {1200, 800}},
                   {false, true, {1200, 800}},
                   {false, false, {199, 800}},
                   {false, false, {1200, 16385}}};
  for (const auto& c : unchanged) {
    auto* w = sh.window("main");
    w->minimized = c.minimized;
    w->maximized = c.maximized;
    w->size = c.size;
    wb::save(app);
    EXPECT_EQ(varo::testing::read_file(file()), R"({"width":1000,"height":700})");
  }
  // No temporary file is left beside the target.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(file().parent_path())) entries += e.path() != file();
  EXPECT_EQ(entries, 0);
}

TEST_F(WindowBounds, FailedFolderCreationLeavesFileUntouched) {
  // A file where the folder should be: the save fails with a warning and nothing else happens.
  varo::testing::write_file(dir.path() / "x", "");
  ScopedEnv bad{"LOCALAPPDATA", (dir.path() / "x").c_str()};
  sh.window("main")->size = {1000, 700};
  wb::save(app);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "x" / "com.varotoolkit.desktop"));
}

TEST_F(WindowBounds, BurstOfResizesSavesOnceAfterQuiet) {
  runtime::start();
  for (std::uint32_t i = 0; i < 5; ++i) {
    sh.window("main")->size = {1000 + i, 700};
    wb::on_main_resized(app);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(std::filesystem::exists(file())) << "saved before the resizing was quiet for 800 ms";
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  EXPECT_EQ(varo::testing::read_file(file()), R"({"width":1004,"height":700})");
}
