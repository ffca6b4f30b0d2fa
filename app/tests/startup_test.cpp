/*
 * Checks the parts of start-up one by one, then the whole of it. The log tail, switch and timing
 * tests pass plain values in and compare the answer; the icon cache and environment tests work on
 * files planted in a temporary folder. The SetupHook tests run setup_app over the fake shell and
 * read back its recorded calls and window state. They need the runtime started before setup_app
 * and stopped afterwards, because start-up posts work to its pool.
 */
#include <gtest/gtest.h>

#include "app/app_handle.hpp"
#include "app/icon_cache.hpp"
#include "app/neighbours.hpp"
#include "app/setup.hpp"
#include "app/shell/startup_timing.hpp"
#include "app/startup_env.hpp"
#include "app/tests/shell_fixture.hpp"
#include "core/applog.hpp"
#include "core/runtime.hpp"
#include "core/testing/temp_dir.hpp"

using namespace varo;
using namespace varo::app;
using varo::testing::read_file;
using varo::testing::ScopedEnv;
using varo::testing::TempDir;
using varo::testing::write_file;

// A warning depends on whether a session-end line follows the last start line. With end, start,
// line the end belongs to an earlier session, so the warning comes and quotes the last line. A
// tail with neither marker still warns, while an empty or blank one does not.
TEST(PreviousSession, WarningFromLogTail) {
  const std::string start =
      "[2026-01-01 10:00:00.000] INFO  app          Varo Vodorez 0.3.43 启动（Linux）；日志：/x/varo-vodorez.log\n";
  const std::string end = "[2026-01-01 10:05:00.000] INFO  app          本次会话结束（正常退出）\n";
  const std::string line = "[2026-01-01 10:04:00.000] INFO  replay       something\n";
  // Longer than the quote limit: 200 characters come back as 160, without the line ending.
  std::string long_line(200, 'x');
  struct Case {
    std::string tail;
    std::optional<std::string> quoted;  // none: no warning
  } cases[] = {
      {start + line + end, std::nullopt},
      {start + line + end + "\n  \n\n", std::nullopt},
      // Lines that were still queued reach the file after the session-end line.
      {start + end + line + line, std::nullopt},
      {start + line, "[2026-01-01 10:04:00.000] INFO  replay       something"},
      {end + start + line, "[2026-01-01 10:04:00.000] INFO  replay       something"},
      {start + long_line + "\r\n", std::string(160, 'x')},
      {start + "[2026-01-01 10:04:00.000] INFO  replay       cut in the mid",
       "[2026-01-01 10:04:00.000] INFO  replay       cut in the mid"},
      {std::string(160, 'z') + "中文行尾", std::string(160, 'z')},
      {"\n \n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto w = previous_session_warning(c.tail);
    // Leaves the round here, as the checks below dereference the optional.
    if (!c.quoted) {
      EXPECT_FALSE(w.has_value()) << c.tail;
      continue;
    }
    ASSERT_TRUE(w.has_value()) << c.tail;
    EXPECT_EQ(*w, "上次会话未按正常退出流程结束（可能崩溃、被强杀或更新重启）；其末行：" + *c.quoted);
  }
}

// Runs the refresh five times over one folder. Each run reads the version the last one recorded,
// unless the test plants another, and appends to the report log, so the log is emptied where its
// exact text is compared.
TEST(IconCache, ReportAndVersionFile) {
  TempDir dir;
  auto folder = dir.path() / "app";
  auto data = dir.path() / "data";
  const auto icons = data / "icons";
  write_file(icons / "hicolor" / "icon-theme.cache", "a");
  write_file(icons / "Adwaita" / "icon-theme.cache", "b");
  write_file(icons / "hicolor" / "48x48" / "apps" / "varo.png", "c");
  // Lies directly in the icons folder and not in a theme, so it must survive and stay out of the
  // 2/2 count.
  write_file(icons / "stray.cache", "d");
  // Points the cleanup at the planted icons instead of those of the user running the test.
  ScopedEnv xdg{"XDG_DATA_HOME", data.c_str()};

  // First start: no recorded version; only the themes' caches go.
  refresh_icon_cache("0.3.43", folder);
  EXPECT_EQ(read_file(folder / "last-run-version.txt"), "0.3.43");
  EXPECT_EQ(read_file(folder / "icon-refresh.log"),
            "=== 本次运行 0.3.43，上次运行 (无记录) ===\n"
            "删除图标缓存 2/2 个文件（" +
                icons.string() + "）\n");
  EXPECT_FALSE(std::filesystem::exists(icons / "hicolor" / "icon-theme.cache"));
  EXPECT_TRUE(std::filesystem::exists(icons / "hicolor" / "48x48" / "apps" / "varo.png"));
  EXPECT_TRUE(std::filesystem::exists(icons / "stray.cache"));

  // Same version with a trailing line feed: skipped, file rewritten without it.
  write_file(folder / "last-run-version.txt", "0.3.43\n");
  write_file(folder / "icon-refresh.log", "");
  refresh_icon_cache("0.3.43", folder);
  EXPECT_EQ(read_file(folder / "icon-refresh.log"), "=== 本次运行 0.3.43，上次运行 0.3.43 ===\n版本未变化，跳过\n");
  EXPECT_EQ(read_file(folder / "last-run-version.txt"), "0.3.43");

  // A version change with nothing to remove says so; a report log over 65,536 bytes is emptied first.
  write_file(folder / "last-run-version.txt", "0.3.42");
  write_file(folder / "icon-refresh.log", std::string(70000, 'x'));
  // Both theme caches went in the first run, so this version change finds nothing to delete.
  refresh_icon_cache("0.3.43", folder);
  EXPECT_EQ(read_file(folder / "icon-refresh.log"),
            "=== 本次运行 0.3.43，上次运行 0.3.42 ===\n"
            "没有用户图标缓存文件，无需清理（" +
                icons.string() + "）\n");

  // Without any home for the icons.
  ScopedEnv no_xdg{"XDG_DATA_HOME", nullptr};
  // HOME is the fallback for XDG_DATA_HOME, so both must be unset to reach this branch.
  ScopedEnv no_home{"HOME", nullptr};
  // The run before recorded 0.3.43; without an older version here the refresh would stop at the
  // unchanged version and never look for the folder.
  write_file(folder / "last-run-version.txt", "0.3.42");
  write_file(folder / "icon-refresh.log", "");
  refresh_icon_cache("0.3.43", folder);
  EXPECT_EQ(read_file(folder / "icon-refresh.log"),
            "=== 本次运行 0.3.43，上次运行 0.3.42 ===\n"
            "找不到用户图标目录（XDG_DATA_HOME 与 HOME 均未设置），跳过图标缓存清理\n");

  // A report log of exactly 65,536 bytes is kept.
  write_file(folder / "icon-refresh.log", std::string(65536, 'x'));
  // The run without an icon folder still recorded 0.3.43, so this one takes the short unchanged
  // path. Its two lines are added to the 65,536 bytes, which shows that the limit itself does not
  // empty the log.
  refresh_icon_cache("0.3.43", folder);
  EXPECT_EQ(read_file(folder / "icon-refresh.log").size(),
            65536u + std::string("=== 本次运行 0.3.43，上次运行 0.3.43 ===\n版本未变化，跳过\n").size());
}

TEST(StartupEnv, FieldsFromSystemFiles) {
  TempDir dir;
  startup_env::Sources s;
  s.os_release = dir / "os-release";
  s.cpuinfo = dir / "cpuinfo";
  s.meminfo = dir / "meminfo";
  s.osrelease_kernel = dir / "osrelease";
  s.drm = dir / "drm";
  // None of the files exists yet: a missing source gives "unknown" rather than an error.
  EXPECT_EQ(startup_env::os_field(s), "unknown");
  EXPECT_EQ(startup_env::cpu_field(s), "unknown");
  EXPECT_EQ(startup_env::memory_field(s), "unknown");
  EXPECT_EQ(startup_env::gpu_field(s), "unknown");

  write_file(s.os_release, "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  write_file(s.osrelease_kernel, "6.1.0-18-amd64\n");
  write_file(s.cpuinfo, "processor\t: 0\nmodel name\t:   AMD  Ryzen 7   5800X 8-Core Processor  \n");
  write_file(s.meminfo, "MemTotal:       16303436 kB\nMemFree:         1000 kB\n");
  write_file(s.drm / "card0" / "device" / "uevent", "DRIVER=amdgpu\nPCI_ID=1002:73BF\n");
  write_file(s.drm / "card0-DP-1" / "status", "connected\n");
  write_file(s.drm / "card1" / "device" / "uevent", "DRIVER=amdgpu\nPCI_ID=1002:73BF\n");
  write_file(s.drm / "card2" / "device" / "uevent", "DRIVER=i915\nPCI_ID=8086:4680\n");
  // PRETTY_NAME is used over NAME, and the kernel release loses its line feed.
  EXPECT_EQ(startup_env::os_field(s), "Debian GNU/Linux 12 (bookworm)（6.1.0-18-amd64）");
  // Runs of spaces inside the model name shrink to one and the outer ones go.
  EXPECT_EQ(startup_env::cpu_field(s), "AMD Ryzen 7 5800X 8-Core Processor");
  // 16303436 kB divided by 1024 twice is 15.548, shown with one decimal. The unit is added later
  // by format_line.
  EXPECT_EQ(startup_env::memory_field(s), "15.5");
  // card1 repeats card0's driver and PCI id and is listed once. card0-DP-1 is a connector with no
  // device entry and adds nothing. The hex digits come out in lower case.
  EXPECT_EQ(startup_env::gpu_field(s), "amdgpu（1002:73bf） / i915（8086:4680）");

  // Filled by position, so the order of these values must match the order of the fields.
  startup_env::Facts f{"o", "c", "8", "15.5", "g", "1920x1080@60", "unknown", "WebKitGTK 2.50.6", "否"};
  EXPECT_EQ(
      startup_env::format_line("0.3.43", f),
      "启动环境：版本=0.3.43 · OS=o · CPU=c · 逻辑核=8 · 内存=15.5GB · GPU=g · 显示器=1920x1080@60 · HDR=unknown · "
      "Web 视图运行时=WebKitGTK 2.50.6 · 管理员=否");
}

// Each switch is compared whole and with its case, and their order does not matter: "--hidden=1"
// and "--Hidden" both count as absent.
TEST(Setup, HiddenAutostartNeedsBothWholeSwitches) {
  using V = std::vector<std::string>;
  EXPECT_TRUE(is_hidden_autostart(V{"varo-vodorez", "--hidden", "--autostart"}));
  EXPECT_FALSE(is_hidden_autostart(V{"varo-vodorez", "--hidden"}));
  EXPECT_FALSE(is_hidden_autostart(V{"varo-vodorez", "--autostart"}));
  EXPECT_FALSE(is_hidden_autostart(V{"varo-vodorez", "--autostart", "--Hidden"}));
  EXPECT_FALSE(is_hidden_autostart(V{"varo-vodorez", "--autostart", "--hidden=1"}));
}

namespace {
class SetupHook : public varo::app::testing::ShellFixture {
 protected:
  // The main window must exist before setup_app works on it. It is created hidden, so a visible
  // window later is the work of setup_app.
  void SetUp() override {
    runtime::start();
    add_window("main");
  }
  // The start-up posts work to the blocking pool; it must be over before the process exits, or it
  // runs while the libraries it uses are torn down.
  void TearDown() override { runtime::stop(); }
};
}  // namespace

TEST_F(SetupHook, ShowsMainWindowAfterRestoringItsSize) {
  // Differs from the fixture's 960x640, so the size call below can only come from this file.
  write_file(dir.path() / "com.varotoolkit.desktop" / "window-bounds.json", R"({"width":1000,"height":700})");
  // "--hidden" without "--autostart" is no hidden autostart, so the window is still shown.
  ASSERT_TRUE(setup_app(app, SetupInputs{{"varo-vodorez", "--hidden"}, "", {}}));
  auto calls = sh.calls();
  // Gives the position of a call's first occurrence in the record, so that order can be compared
  // as numbers.
  auto at = [&](const std::string& c) { return std::find(calls.begin(), calls.end(), c) - calls.begin(); };
  EXPECT_LT(at("tray:main-tray"), at("size=1000x700:main"));
  EXPECT_LT(at("size=1000x700:main"), at("center:main"));
  EXPECT_LT(at("center:main"), at("show:main"));
  EXPECT_LT(at("show:main"), at("unminimize:main"));
  EXPECT_LT(at("unminimize:main"), at("focus:main"));
  ASSERT_TRUE(sh.tray());
  ASSERT_EQ(sh.tray()->menu.size(), 2u);
  EXPECT_EQ(sh.tray()->menu[0].id, "show");
  EXPECT_EQ(sh.tray()->menu[0].text, "显示 Varo Vodorez");
  EXPECT_EQ(sh.tray()->menu[1].text, "退出");
  EXPECT_EQ(sh.tray()->tooltip, "Varo Vodorez");
  // Read as soon as setup_app returns, so the version must be recorded before then and not left to
  // the pool.
  EXPECT_EQ(read_file(dir.path() / "com.varotoolkit.desktop" / "last-run-version.txt"), "0.3.43");
}

TEST_F(SetupHook, HiddenAutostartLeavesWindowHidden) {
  ASSERT_TRUE(setup_app(app, SetupInputs{{"varo-vodorez", "--autostart", "--hidden"}, "", {}}));
  EXPECT_FALSE(sh.window("main")->visible);
  // A hidden start still centers the window, ready for when it is shown.
  EXPECT_TRUE(sh.window("main")->centered);
}

TEST_F(SetupHook, TrayFailureFailsTheStartUp) {
  // The tray is made before the window is shown, so its failure ends start-up with the window
  // still hidden.
  sh.fail_op("tray");
  auto r = setup_app(app, SetupInputs{{"varo-vodorez"}, "", {}});
  ASSERT_FALSE(r);
  EXPECT_FALSE(sh.window("main")->visible);
}

TEST(StartupTiming, AgeFromKernelStartTicks) {
  struct Case {
    unsigned long long ticks;
    long per_second;
    unsigned long long now_ns;
    double ms;
  } cases[] = {
      {1000, 100, 10'250'000'000ull, 250},  // started at 10 s, now 10.25 s
      {1000, 1000, 1'500'000'000ull, 500},  // a kernel with 1000 ticks a second
      {1000, 100, 9'000'000'000ull, 0},     // the clock reads before the start: never negative
      {1000, 0, 10'250'000'000ull, 0},      // no tick rate known
  };
  // The age is now minus ticks divided by the rate: 1000 ticks at 100 a second is 10,000 ms, and
  // 10,250 less that is 250. A rate of zero must be caught before the division.
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(startup_timing::age_ms(c.ticks, c.per_second, c.now_ns), c.ms) << c.ticks;
}

// Each entry holds a name, the time since exec and the main thread's CPU time, both running
// totals. The second step shows 190 - 120.4 = 69.6 as +70 and 50.2 - 3 = 47.2 as CPU 47. The first
// step has nothing before it and gets no brackets.
TEST(StartupTiming, LineShowsEachStepAndItsShare) {
  EXPECT_EQ(
      startup_timing::format({{"进入 main", 120.4, 3}, {"GTK 初始化", 190, 50.2}, {"主页面加载完成", 600.6, 80}}),
      "启动计时（自 exec 起，毫秒；括号内为与上一步之差及其中主线程的 CPU 时间）：进入 main 120 · GTK 初始化 190 (+70, CPU 47) · "
      "主页面加载完成 601 (+411, CPU 30)");
}
