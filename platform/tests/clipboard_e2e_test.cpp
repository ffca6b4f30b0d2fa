// The GTK clipboard against a real X server: a private Xvfb, a GTK loop on its own UI thread the
// way the shell runs it, and xclip as the other program that reads the clipboard.
#include <gtk/gtk.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/process.hpp"
#include "platform/clipboard.hpp"

namespace varo::clipboard {
namespace {

using namespace std::chrono_literals;

// Without a UI loop to hand the work to (a headless run), the command gives up instead of hanging.
TEST(ClipboardWithoutUi, AnswersTheBusyText) {
  auto r = write_text(*gtk_backend(), "无界面");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kBusy);
}

class ClipboardOnX : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // -displayfd picks a free display and tells us its number once the server accepts clients.
    auto x = process::spawn({.program = "Xvfb",
                             .args = {"-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "640x480x24"},
                             .pipe_stdin = false,
                             .pipe_stderr = false});
    ASSERT_TRUE(x) << x.error();
    xvfb_ = new process::Child(std::move(*x));
    std::string number;
    char c;
    while (::read(xvfb_->stdout_fd(), &c, 1) == 1 && c != '\n') number += c;
    ASSERT_FALSE(number.empty()) << "Xvfb did not report a display";
    display_ = ":" + number;
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    // No session bus: GLib would otherwise autolaunch one on this display that outlives the test.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/dev/null/no-session-bus", 1);

    std::promise<bool> ready;
    auto ready_f = ready.get_future();
    ui_ = new std::thread([&ready] {
      const bool ok = gtk_init_check(nullptr, nullptr);
      ready.set_value(ok);
      if (ok) gtk_main();
    });
    ASSERT_TRUE(ready_f.get()) << "GTK could not open " << display_;
  }

  static void TearDownTestSuite() {
    if (ui_) {
      g_idle_add(
          [](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
          },
          nullptr);
      ui_->join();
      delete ui_;
      ui_ = nullptr;
    }
    if (xvfb_) {
      xvfb_->kill();
      delete xvfb_;
      xvfb_ = nullptr;
    }
  }

  static std::string xclip_out() {
    auto r = process::run(
        {.program = "xclip", .args = {"-o", "-selection", "clipboard"}, .env_set = {{"DISPLAY", display_}}}, 10s);
    if (!r) return "<xclip failed: " + r.error() + ">";
    return r->out;
  }

  static inline process::Child* xvfb_ = nullptr;
  static inline std::thread* ui_ = nullptr;
  static inline std::string display_;
};

TEST_F(ClipboardOnX, ChineseTextAndEmojiReachOtherPrograms) {
  const std::string text = "第 1 名！击杀 12，伤害 2345 🏆🎮 ok";
  auto r = write_text(text);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(xclip_out(), text);

  auto again = write_text("第二次");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(xclip_out(), "第二次");
}

TEST_F(ClipboardOnX, EmptyTextIsRefusedAndLeavesTheClipboard) {
  ASSERT_TRUE(write_text("保留"));
  auto r = write_text("");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "要复制的内容为空");
  EXPECT_EQ(xclip_out(), "保留");
}

}  // namespace
}  // namespace varo::clipboard
