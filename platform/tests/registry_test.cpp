#include <gtest/gtest.h>

#include "core/testing/temp_dir.hpp"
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
