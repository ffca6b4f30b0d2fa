/*
 * Gives each derived test a temporary folder of its own, points LOCALAPPDATA at it and builds the
 * application over a fake shell.
 */
#pragma once
// A private app folder, an in-memory window shell and the application over it.
#include <gtest/gtest.h>

#include "app/app_handle.hpp"
#include "core/testing/temp_dir.hpp"
#include "platform/fake_shell.hpp"

namespace varo::app::testing {

class ShellFixture : public ::testing::Test {
 protected:
  void add_window(const std::string& label, std::uint32_t width = 960, std::uint32_t height = 640,
                  bool visible = false) {
    shell::WindowSpec s;
    s.label = label;
    s.width = width;
    s.height = height;
    s.visible = visible;
    ASSERT_TRUE(sh.create_window(s));
  }
  std::filesystem::path local_dir() const { return dir.path() / "com.varotoolkit.desktop"; }

  // Members are built in this order and destroyed in reverse, so the folder outlives the variable
  // that names it.
  varo::testing::TempDir dir;
  varo::testing::ScopedEnv env{"LOCALAPPDATA", dir.path().c_str()};
  shell::FakeShell sh;
  ShellApp app{sh, "0.3.43"};
};

}  // namespace varo::app::testing
