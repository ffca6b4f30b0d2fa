#include <gtest/gtest.h>

#include "core/testing/temp_dir.hpp"
#include "platform/reg_tool.hpp"
#include "platform/registry.hpp"

using namespace varo::platform;

TEST(RegistryStore, WritesReadsAndDeletesValuesCaseInsensitively) {
  varo::testing::TempDir dir;
  registry::set_store_dir(dir.path());
  const auto hkcu = registry::Hive::CurrentUser;
  EXPECT_FALSE(registry::read(hkcu, "Control Panel\\Mouse", "MouseSpeed"));
  ASSERT_TRUE(registry::write(hkcu, "Control Panel\\Mouse", "MouseSpeed", std::string("0")));
  ASSERT_TRUE(registry::write(hkcu, "System\\GameConfigStore", "GameDVR_Enabled", std::uint32_t{1}));
  EXPECT_EQ(registry::read(hkcu, "control panel\\mouse", "mousespeed"), registry::Value(std::string("0")));
  EXPECT_EQ(registry::read(hkcu, "System\\GameConfigStore", "GameDVR_Enabled"), registry::Value(std::uint32_t{1}));
  EXPECT_FALSE(registry::read(registry::Hive::LocalMachine, "System\\GameConfigStore", "GameDVR_Enabled"));
  ASSERT_TRUE(registry::remove(hkcu, "Control Panel\\Mouse", "MouseSpeed"));
  EXPECT_FALSE(registry::read(hkcu, "Control Panel\\Mouse", "MouseSpeed"));
  // A damaged store reads as empty rather than failing every later read.
  varo::testing::write_file(dir / "hkcu.json", "{not json");
  EXPECT_FALSE(registry::read(hkcu, "System\\GameConfigStore", "GameDVR_Enabled"));
  ASSERT_TRUE(registry::write(hkcu, "A", "B", std::string("c")));
  EXPECT_EQ(registry::read(hkcu, "a", "b"), registry::Value(std::string("c")));
}

TEST(RegTool, PrintsQueriesAsRegExeDoes) {
  varo::testing::TempDir dir;
  registry::set_store_dir(dir.path());
  auto run = [](std::vector<std::string> args) { return reg_tool::run(args); };
  auto missing = run({"query", "HKCU\\Control Panel\\Mouse", "/v", "MouseSpeed"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "ERROR: The system was unable to find the specified registry key or value.\r\n");
  EXPECT_EQ(run({"add", "HKCU\\Control Panel\\Mouse", "/v", "MouseSpeed", "/t", "REG_SZ", "/d", "1", "/f"}).exit_code,
            0);
  EXPECT_EQ(run({"add", "HKCU\\System\\GameConfigStore", "/v", "GameDVR_Enabled", "/t", "REG_DWORD", "/d", "26", "/f"})
                .exit_code,
            0);
  EXPECT_EQ(run({"add", "HKLM\\A", "/v", "Empty", "/t", "REG_SZ", "/d", "", "/f"}).exit_code, 0);
  // Another letter case finds the value; the listing keeps the name as first written.
  auto q = run({"query", "hkey_current_user\\control panel\\mouse", "/v", "mousespeed"});
  EXPECT_EQ(q.exit_code, 0);
  EXPECT_EQ(q.out, "\r\nHKEY_CURRENT_USER\\control panel\\mouse\r\n    MouseSpeed    REG_SZ    1\r\n\r\n");
  EXPECT_EQ(run({"query", "HKCU\\System\\GameConfigStore", "/v", "GameDVR_Enabled"}).out,
            "\r\nHKEY_CURRENT_USER\\System\\GameConfigStore\r\n    GameDVR_Enabled    REG_DWORD    0x1a\r\n\r\n");
  EXPECT_EQ(run({"query", "HKLM\\A", "/reg:64"}).out, "\r\nHKEY_LOCAL_MACHINE\\A\r\n    Empty    REG_SZ    \r\n\r\n");
  EXPECT_EQ(run({"delete", "HKCU\\Control Panel\\Mouse", "/v", "MouseSpeed", "/f"}).exit_code, 0);
  EXPECT_EQ(run({"delete", "HKCU\\Control Panel\\Mouse", "/v", "MouseSpeed", "/f"}).exit_code, 1);
  EXPECT_EQ(run({"add", "HKCU\\A", "/v", "D", "/t", "REG_DWORD", "/d", "x", "/f"}).exit_code, 1);
  EXPECT_EQ(run({"query", "HKCR\\A"}).exit_code, 1);
  EXPECT_EQ(run({"query", "HKCU\\A", "/q"}).exit_code, 1);
  EXPECT_EQ(run({}).exit_code, 1);
}

TEST(RegTool, DamagedKeysAreRewrittenNotThrownOver) {
  varo::testing::TempDir dir;
  registry::set_store_dir(dir.path());
  varo::testing::write_file(dir / "hkcu.json",
                            R"({"a": "not an object", "b": {"c": {"type": "REG_DWORD", "data": -1}}})");
  EXPECT_FALSE(registry::read(registry::Hive::CurrentUser, "b", "c"));
  EXPECT_EQ(reg_tool::run({"query", "HKCU\\b"}).exit_code, 1);
  ASSERT_TRUE(registry::write(registry::Hive::CurrentUser, "a", "x", std::string("y")));
  EXPECT_EQ(registry::read(registry::Hive::CurrentUser, "a", "x"), registry::Value(std::string("y")));
}
