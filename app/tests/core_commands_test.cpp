#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <iostream>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "app/headless.hpp"
#include "app/watchdog_switch.hpp"
#include "core/applog.hpp"
#include "core/testing/racing_writers.hpp"
#include "core/testing/temp_dir.hpp"

using namespace varo;
using json = nlohmann::ordered_json;
using varo::testing::ScopedEnv;
using varo::testing::TempDir;

namespace {

std::string main_log() {
  applog::flush_writer(applog::Queue::File, std::chrono::seconds(5));
  const auto dir = applog::writer_logs_dir();
  return dir ? varo::testing::read_file(*dir / applog::kMainFile) : std::string();
}

class CoreCommands : public ::testing::Test {
 protected:
  void SetUp() override { app::register_all_commands(registry); }
  Result<json> call(const std::string& name, json payload = json::object()) {
    std::optional<Result<json>> got;
    app::CommandCall c{.name = name, .payload = payload, .respond = [&](Result<json> r) { got = std::move(r); }};
    app::Dispatcher d(registry, handle);
    EXPECT_TRUE(d.invoke_handler(c));
    return got.value_or(fail("no answer"));
  }
  TempDir dir;
  ScopedEnv env{"LOCALAPPDATA", dir.path().c_str()};
  std::filesystem::path local = dir.path() / "com.varotoolkit.desktop";
  commands::CommandRegistry registry;
  app::HeadlessApp handle;
};

TEST(WatchdogSwitch, ReadForm) {
  const std::pair<std::string, bool> cases[] = {
      {R"({"enabled":false})", false},
      {" \n\t{\"other\": [1, {\"enabled\": true}], \"enabled\": false}\r\n", false},
      {"[false]", false},
      {R"({"enabled":true})", true},
      {R"({"enabled":"false"})", true},
      {R"({"enabled":0})", true},
      {R"({"enabled":null})", true},
      {"{}", true},
      {"", true},
      {"\xEF\xBB\xBF{\"enabled\":false}", true},
      {R"({"enabled":false} x)", true},
      {R"({"enabled":false,"enabled":false})", true},
      {"[false, false]", true},
      {"false", true},
  };
  for (auto& [text, on] : cases) EXPECT_EQ(watchdog::parse_enabled(text), on) << text;
}

TEST_F(CoreCommands, WatchdogSwitchWritesTheExactFile) {
  EXPECT_EQ(*call("watchdog_state"), (json{{"enabled", true}}));
  EXPECT_EQ(*call("set_watchdog_enabled", {{"enabled", false}}), (json{{"enabled", false}}));
  EXPECT_EQ(varo::testing::read_file(local / "watchdog-state.json"), R"({"enabled":false})");
  EXPECT_EQ(*call("watchdog_state"), (json{{"enabled", false}}));
  EXPECT_EQ(*call("set_watchdog_enabled", {{"enabled", true}}), (json{{"enabled", true}}));
  EXPECT_EQ(varo::testing::read_file(local / "watchdog-state.json").size(), 16u);
  // A bad argument changes nothing.
  EXPECT_FALSE(call("set_watchdog_enabled", {{"enabled", "no"}}));
  EXPECT_EQ(varo::testing::read_file(local / "watchdog-state.json"), R"({"enabled":true})");
  for (auto& e : std::filesystem::directory_iterator(local))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

// A switch that cannot be stored is answered as a failure and logged as one, never as the change
// the user asked for, and the watchdog keeps what the file said before.
TEST_F(CoreCommands, AWatchdogSwitchThatCannotBeStoredSaysSo) {
  // The folder is made immutable, which holds even for root: nothing in it can be replaced.
  struct Frozen {
    int fd = -1;
    bool set(bool on) {
      int flags = 0;
      if (fd < 0 || ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return false;
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      return ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ~Frozen() {
      set(false);
      if (fd >= 0) ::close(fd);
    }
  };
  struct Case {
    const char* what;
    bool switch_to;
    const char* answer;
  } cases[] = {
      {"file in place of the folder", false, "心跳监测开关未能保存，仍按原设置开启："},
      {"immutable folder holding off", true, "心跳监测开关未能保存，仍按原设置关闭："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(local);
    Frozen frozen;
    if (!c.switch_to) {
      varo::testing::write_file(local, "x");
    } else {
      varo::testing::write_file(local / "watchdog-state.json", R"({"enabled":false})");
      frozen.fd = ::open(local.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (!frozen.set(true)) {
        std::cerr << "this file system keeps no immutable flag: case left out\n";
        continue;
      }
    }
    const std::size_t before = main_log().size();
    const auto r = call("set_watchdog_enabled", {{"enabled", c.switch_to}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.answer)) << r.error();
    EXPECT_EQ(*call("watchdog_state"), (json{{"enabled", !c.switch_to}}));
    const std::string log = main_log().substr(before);
    EXPECT_NE(log.find(c.answer), std::string::npos) << log;
    EXPECT_EQ(log.find(c.switch_to ? "心跳监测已开启" : "心跳监测已关闭"), std::string::npos) << log;
  }
  std::filesystem::remove_all(local);
}

// A second instance or the elevated copy switching at the same moment as the app: every read finds
// one of the two documents, never an empty or half-written file.
TEST_F(CoreCommands, TwoProcessesSwitchingTheWatchdogNeverLeaveAnEmptyFile) {
  ASSERT_TRUE(watchdog::set_enabled(true));
  const auto r = varo::testing::race_two_writers(
      local / "watchdog-state.json", 500, [](int w, int i) { EXPECT_TRUE(watchdog::set_enabled((w + i) % 2 == 0)); },
      [](const std::string& t) { return t == R"({"enabled":true})" || t == R"({"enabled":false})"; });
  EXPECT_TRUE(r.writers_ok);
  EXPECT_GT(r.reads, 0);
  EXPECT_EQ(r.empty_or_bad, 0) << "of " << r.reads << " reads";
}

TEST_F(CoreCommands, LogsTailClampsItsByteCount) {
  std::string big;
  for (int i = 0; big.size() < 2'200'000; ++i) big += "line " + std::to_string(i) + "\n";
  varo::testing::write_file(local / "logs" / "varo-vodorez.log", big);
  const std::pair<json, std::size_t> cases[] = {
      {json::object(), 262'144},
      {json::parse(R"({"maxBytes":0})"), 1'024},
      {json::parse(R"({"maxBytes":1000})"), 1'024},
      {json::parse(R"({"maxBytes":1024})"), 1'024},
      {json::parse(R"({"maxBytes":5000000})"), 2'097'152},
  };
  for (auto& [payload, limit] : cases) {
    auto r = call("logs_tail", payload);
    ASSERT_TRUE(r) << r.error();
    std::string tail = r->get<std::string>();
    EXPECT_LE(tail.size(), limit) << payload;
    EXPECT_GT(tail.size(), limit - 32) << payload;
    EXPECT_TRUE(big.ends_with(tail));
  }
}

TEST_F(CoreCommands, LogsInfoCountsGenerationsButNotTheDebugLog) {
  varo::testing::write_file(local / "logs" / "varo-vodorez.log", std::string(10, 'a'));
  varo::testing::write_file(local / "logs" / "varo-vodorez.log.2", std::string(5, 'b'));
  varo::testing::write_file(local / "logs" / "varo-toolkit-debug.log", std::string(99, 'c'));
  auto r = call("logs_info");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["path"], (local / "logs" / "varo-vodorez.log").string());
  EXPECT_EQ((*r)["size"], 15);
  ScopedEnv a{"LOCALAPPDATA", nullptr}, b{"XDG_DATA_HOME", nullptr}, c{"HOME", nullptr};
  EXPECT_EQ(*call("logs_info"), (json{{"path", nullptr}, {"size", 0}}));
  EXPECT_EQ(call("logs_open_dir").error(), "找不到日志目录");
}

TEST_F(CoreCommands, RecorderDiskInfoAnswersAnObject) {
  auto r = call("recorder_disk_info", {{"saveDir", dir.path().string()}});
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)["freeBytes"].is_number_unsigned());
  // A folder that does not exist yet has no volume to ask.
  EXPECT_EQ(*call("recorder_disk_info", {{"saveDir", (dir.path() / "not" / "yet").string()}}),
            (json{{"freeBytes", nullptr}}));
  EXPECT_FALSE(call("recorder_disk_info", {{"saveDir", 5}}));
}

}  // namespace
