#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <optional>
#include <regex>
#include <thread>

#include "core/applog.hpp"
#include "core/applog_file.hpp"
#include "core/shutdown.hpp"
#include "core/testing/damaged_files.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/threads.hpp"

using namespace varo;
using varo::testing::ScopedEnv;
using varo::testing::TempDir;

namespace {
// The main log of this test program: the writer fixed its folder (in the test main's private home)
// when the program started, and a forked death-test child writes there too.
std::string main_log() { return varo::testing::read_file(*applog::writer_logs_dir() / applog::kMainFile); }

// Registered before main, so at exit it runs after the static objects main made are destroyed:
// where a detached writer thread still works while the process ends.
std::atomic<bool> g_log_after_statics{false};
void log_after_statics() {
  if (!g_log_after_statics) return;
  applog::log("info", "test", "最后一行");
  applog::flush_writer(applog::Queue::File, std::chrono::milliseconds(5000));
  std::_Exit(0);
}
[[maybe_unused]] const int g_late_handler = std::atexit(log_after_statics);
}  // namespace

namespace {

TEST(AppLog, LevelNames) {
  const std::pair<const char*, int> cases[] = {{"debug", 0},  {"trace", 0}, {"info", 1},  {"Info", 1},
                                               {"warn", 2},   {"error", 3}, {"fatal", 3}, {"panic", 3},
                                               {"notice", 1}, {"", 1},      {"WARN", 1}};
  for (auto [name, level] : cases) EXPECT_EQ(applog::parse_level(name), level) << name;
}

TEST(AppLog, MinimumLevelFromEnvironment) {
  const std::pair<const char*, int> cases[] = {{" Debug ", 0}, {"TRACE", 0}, {"warn", 2},  {"Error\n", 3},
                                               {"info", 1},    {"", 1},      {"fatal", 1}, {"panic", 1}};
  for (auto [value, level] : cases) {
    ScopedEnv env("VARO_LOG_LEVEL", value);
    EXPECT_EQ(applog::min_level_from_env(), level) << '"' << value << '"';
  }
  ScopedEnv unset("VARO_LOG_LEVEL", nullptr);
  EXPECT_EQ(applog::min_level_from_env(), 1);
}

TEST(AppLog, ShortTargets) {
  const std::pair<const char*, const char*> cases[] = {
      {"varo_vodorez_lib", "app"},
      {"varo_vodorez_lib::share::capture", "share"},
      {"varo_vodorez_lib::applog", "applog"},
      {"varo_vodorez_lib::mod", "app"},
      {"varo_vodorez_lib::", "app"},
      {"watchdog", "watchdog"},
  };
  for (auto [path, target] : cases) EXPECT_EQ(applog::short_target(path), target) << path;
}

TEST(AppLog, LineFormatPadsByCharactersAndNeverCuts) {
  std::string line = applog::format_line("warn", "share", "消息");
  std::regex shape(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] WARN  share        消息\n$)");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
  EXPECT_NE(applog::format_line("notice", "a_very_long_target_name", "m").find("] NOTICE a_very_long_target_name m\n"),
            std::string::npos);
  // Padding counts characters: a Chinese target of 3 characters gets 9 spaces.
  EXPECT_NE(applog::format_line("info", "监测器", "x").find("INFO  监测器          x"), std::string::npos);
}

TEST(AppLog, RotationShiftsGenerations) {
  struct Case {
    std::vector<std::string> before;
    std::vector<std::pair<std::string, std::string>> after;  // suffix → content
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {{"", ".1", ".2", ".3"}, {{".1", ""}, {".2", ".1"}, {".3", ".2"}}, {""}},
      {{"", ".2"}, {{".1", ""}, {".3", ".2"}}, {"", ".2"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (auto& s : c.before) varo::testing::write_file(dir / ("x.log" + s), "content" + s);
    applog::rotate_files(dir.path(), "x.log");
    for (auto& [suffix, from] : c.after)
      EXPECT_EQ(varo::testing::read_file(dir / ("x.log" + suffix)), "content" + from);
    for (auto& s : c.absent) EXPECT_FALSE(std::filesystem::exists(dir / ("x.log" + s))) << s;
  }
}

// Whatever stands under the log's name, the writer opens without waiting and ends with a log: what
// is no log is set aside and the new log's first line says where it went; a log past the limit is
// rotated; any text in a log is only more log.
TEST(AppLog, EveryDamageUnderTheLogsNameEndsInALog) {
  namespace fs = std::filesystem;
  using varo::testing::Damage;
  for (const Damage damage : varo::testing::kNineDamages) {
    SCOPED_TRACE(varo::testing::damage_name(damage));
    TempDir dir;
    const fs::path folder = dir / "logs";
    const fs::path log = folder / "x.log";
    varo::testing::plant(damage, log);
    std::FILE* f = nullptr;
    varo::testing::load_without_hanging([&] { f = applog::testing::open_log(folder, "x.log"); }, damage, log);
    ASSERT_NE(f, nullptr);
    EXPECT_GT(std::fputs("下一行\n", f), 0);
    EXPECT_EQ(std::fclose(f), 0);
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(log)));
    const std::string text = varo::testing::read_file(log);
    const auto aside = varo::testing::set_aside_copies(log);
    if (damage == Damage::Huge) {
      EXPECT_EQ(fs::file_size(folder / "x.log.1"), 300u << 20);
      EXPECT_EQ(text, "下一行\n");
      EXPECT_TRUE(aside.empty());
      continue;
    }
    if (varo::testing::content_damage(damage)) {
      EXPECT_TRUE(text.ends_with("下一行\n")) << text;
      EXPECT_TRUE(aside.empty());
      continue;
    }
    ASSERT_EQ(aside.size(), 1u);
    const std::string why = damage == Damage::Fifo         ? "是一个命名管道，不是普通文件"
                            : damage == Damage::Folder     ? "是一个文件夹，不是普通文件"
                            : damage == Damage::Unreadable ? "无法打开："
                                                           : "是一个符号链接，不是普通文件";
    const std::string first = text.substr(0, text.find('\n'));
    EXPECT_NE(first.find("WARN  applog       日志文件 x.log 无法使用（" + why), std::string::npos) << first;
    EXPECT_NE(first.find("已移至 " + aside[0].string() + "；已新建日志"), std::string::npos) << first;
    EXPECT_TRUE(text.ends_with("下一行\n")) << text;
    // What stood there is kept whole, not read or emptied.
    if (damage == Damage::Folder) {
      EXPECT_TRUE(fs::exists(aside[0] / "inside"));
    }
    if (damage == Damage::Fifo) {
      EXPECT_TRUE(fs::is_fifo(fs::symlink_status(aside[0])));
    }
    if (damage == Damage::DevZero) {
      EXPECT_EQ(fs::read_symlink(aside[0]), "/dev/zero");
    }
  }
}

TEST(AppLogDeath, FatalErrorOnMainThreadExitsWith101AndLogsThePanicLine) {
  auto body = [&] {
    threads::mark_main_thread();
    fatal::install_hook();
    fatal::run_guarded([] { panic("配置损坏"); });
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(101), "panicked");
  std::string log = main_log();
  std::regex line(R"(ERROR app          任务 panic：配置损坏（.*applog_test\.cpp:\d+，线程：main）\n)");
  EXPECT_TRUE(std::regex_search(log, line)) << log;
}

TEST(AppLogDeath, FatalHookDoesNotDeadlockOnAHeldWriterLock) {
  // The lock held by the failing thread itself (a failure inside a write) or by another one (a
  // writer stuck on a dead disk).
  for (bool held_by_other : {false, true}) {
    SCOPED_TRACE(held_by_other ? "held by another thread" : "held by the failing thread");
    const std::string panic_line = "任务 panic：未知 payload";
    auto count = [&](const std::string& log, const std::string& what) {
      std::size_t n = 0;
      for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
      return n;
    };
    std::size_t panics_before = count(main_log(), panic_line);
    std::string before = held_by_other ? "before, held by another" : "before, held here";
    auto body = [&] {
      applog::log("info", "test", before);
      applog::flush_writer(applog::Queue::File, std::chrono::milliseconds(2000));
      std::optional<applog::testing::WriterLockHold> hold;
      std::promise<void> held;
      std::thread holder;
      if (held_by_other) {
        holder = std::thread([&] {
          applog::testing::WriterLockHold stuck;
          held.set_value();
          std::promise<void>().get_future().wait();
        });
        held.get_future().wait();
      } else {
        hold.emplace();
      }
      std::terminate();  // an uncaught failure goes through the hook
    };
    fatal::install_hook();
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(101), "");
    std::string log = main_log();
    EXPECT_NE(log.find(before), std::string::npos);
    EXPECT_EQ(count(log, panic_line), panics_before + 1) << log;
  }
}

TEST(AppLogDeath, PanicOnANamedThreadEndsOnlyThatThreadAndNamesIt) {
  auto body = [&] {
    auto t = threads::spawn("varo-rec-session-worker", [] { throw std::runtime_error("磁盘已满"); });
    t->join();
    applog::flush_writer(applog::Queue::File, std::chrono::milliseconds(2000));
    std::exit(7);  // the process went on after the thread ended
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(7), "");
  std::string log = main_log();
  EXPECT_NE(log.find("任务 panic：磁盘已满（<unknown>:0，线程：varo-rec-session-worker）"), std::string::npos) << log;
}

TEST(AppLogDeath, FullQueueDropsAndTheNextLineCarriesTheDropNote) {
  auto body = [&] {
    applog::log("info", "test", "first");
    applog::flush_writer(applog::Queue::File, std::chrono::milliseconds(2000));
    applog::testing::pause_file_writer(true);
    for (int i = 0; i < 1100; ++i) applog::log("info", "test", "burst " + std::to_string(i));
    std::uint64_t lost = applog::dropped(applog::Queue::File);
    applog::testing::pause_file_writer(false);
    applog::flush_writer(applog::Queue::File, std::chrono::milliseconds(5000));
    applog::log("info", "test", "after");
    applog::flush_writer(applog::Queue::File, std::chrono::milliseconds(5000));
    std::exit(lost >= 75 && lost <= 77 ? 0 : 1);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
  std::string log = main_log();
  std::regex note(R"(WARN  applog       此前有 7[5-7] 条日志因通道拥塞被丢弃（这段时间的现场不完整）\n)");
  EXPECT_TRUE(std::regex_search(log, note));
  EXPECT_NE(log.find("after"), std::string::npos);
}

TEST(AppLogDeath, ALineLoggedWhileTheProgramExitsIsWritten) {
  auto body = [] {
    g_log_after_statics = true;
    std::exit(0);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
  EXPECT_NE(main_log().find("最后一行"), std::string::npos) << main_log();
}

}  // namespace
