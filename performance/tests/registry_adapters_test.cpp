#include <gtest/gtest.h>

#include "core/testing/temp_dir.hpp"
#include "performance/registry_adapters.hpp"
#include "platform/registry.hpp"

using namespace varo::performance;
namespace registry = varo::platform::registry;

namespace {

class RegistrySettings : public ::testing::Test {
 protected:
  void SetUp() override { registry::set_store_dir(dir_.path()); }
  static void put(std::string_view key, std::string_view name, registry::Value v) {
    ASSERT_TRUE(registry::write(registry::Hive::CurrentUser, key, name, v));
  }
  varo::testing::TempDir dir_;
};

}  // namespace

TEST(RegistryFinders, StrictFinderNeedsABlankAfterTheNameTheLooseOneDoesNot) {
  const std::string out = "\r\nHKEY_CURRENT_USER\\Control Panel\\Mouse\r\n    MouseThreshold10    REG_SZ    6\r\n\r\n";
  EXPECT_EQ(find_value_strict(out, "MouseThreshold1", "REG_SZ", StrictData::NonEmpty), std::nullopt);
  EXPECT_EQ(schedule_adapter::find_reg_sz_value(out, "MouseThreshold1"), "6");
  const std::string empty = "    Layers\tREG_SZ    \r\n";
  EXPECT_EQ(find_value_strict(empty, "Layers", "REG_SZ", StrictData::AllowEmpty), "");
  EXPECT_EQ(find_value_strict(empty, "Layers", "REG_SZ", StrictData::NonEmpty), std::nullopt);
}

TEST(RegistryFinders, DwordDataNeedsTheHexPrefixWithin32Bits) {
  const struct {
    const char* data;
    std::optional<std::string> want;
  } cases[] = {{"0x1", "1"},        {"0x+1f", "31"},      {"0xffffffff", "4294967295"}, {"0x100000000", std::nullopt},
               {"1", std::nullopt}, {"0x", std::nullopt}, {"0x-1", std::nullopt},       {"0xG", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(dword_data_text(c.data), c.want) << c.data;
  EXPECT_EQ(schedule_adapter::find_reg_dword_value({"x\r\n    GPU Priority    REG_DWORD    0x8\r\n"}, "GPU Priority"),
            "8");
}

TEST(RegistryFinders, PrioritySeparationParsesHexOnly) {
  const struct {
    const char* text;
    std::optional<std::uint32_t> value;
    const char* error;
  } cases[] = {{"26", 0x26, ""},
               {"0x26", 0x26, ""},
               {"  26 ", 0x26, ""},
               {"+2A", 0x2A, ""},
               {"0x", std::nullopt, "前台时间片设置值不是十六进制数字：0x"},
               {"-1", std::nullopt, "前台时间片设置值不是十六进制数字：-1"},
               {"G1", std::nullopt, "前台时间片设置值不是十六进制数字：G1"},
               {"0X26", std::nullopt, "前台时间片设置值不是十六进制数字：0X26"},
               {"100000000", std::nullopt, "前台时间片设置值不是十六进制数字：100000000"},
               {"   ", std::nullopt, "前台时间片设置值为空"}};
  for (const auto& c : cases) {
    const auto r = schedule_adapter::parse_priority_separation(c.text);
    if (c.value) {
      EXPECT_EQ(r, *c.value) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_EQ(schedule_adapter::plan_priority_separation(0x26), std::nullopt);
  EXPECT_EQ(schedule_adapter::plan_priority_separation(0x28), 0x2Au);
  EXPECT_EQ(schedule_adapter::plan_priority_separation(0xFF), 0xFEu);
}

TEST_F(RegistrySettings, InputReadsAndPlansAccessibilityAndPointerValues) {
  put("Control Panel\\Accessibility\\Keyboard Response", "Flags", std::string("510"));
  put("Control Panel\\Accessibility\\StickyKeys", "Flags", std::string("2"));
  put("Control Panel\\Accessibility\\ToggleKeys", "Flags", std::string("lots"));
  std::vector<ProposedChange> changes;
  std::vector<std::string> hints;
  input_adapter::plan_accessibility_flags(
      {input_adapter::kFlagsTargets[0].data(), input_adapter::kFlagsTargets[1].data(),
       input_adapter::kFlagsTargets[2].data()},
      changes, hints);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0],
            (ProposedChange{std::string(input_adapter::kFlagsTargets[0]), "498", Capability::AccessibilityKeys}));
  EXPECT_EQ(hints, std::vector<std::string>{"辅助键设置解析失败：" + std::string(input_adapter::kFlagsTargets[2])});

  // MouseThreshold10 is no MouseThreshold1; a missing value is skipped without a hint.
  put("Control Panel\\Mouse", "MouseThreshold10", std::string("6"));
  EXPECT_EQ(input_adapter::read_value(input_adapter::kMouseTargets[1]), std::unexpected(std::string("值未配置")));
  put("Control Panel\\Mouse", "MouseSpeed", std::string("0"));
  put("Control Panel\\Mouse", "MouseThreshold2", std::string("00"));
  changes.clear(), hints.clear();
  input_adapter::plan_pointer_precision({input_adapter::kMouseTargets[0].data(), input_adapter::kMouseTargets[1].data(),
                                         input_adapter::kMouseTargets[2].data()},
                                        changes, hints);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].target, input_adapter::kMouseTargets[2]);
  EXPECT_EQ(changes[0].value, "0");
  EXPECT_TRUE(hints.empty());
  // A value of another type is not taken for the string.
  put("Control Panel\\Mouse", "MouseThreshold1", std::uint32_t{6});
  EXPECT_EQ(input_adapter::read_value(input_adapter::kMouseTargets[1]),
            std::unexpected(std::string("无法解析输入设置：hkcu:Control Panel\\Mouse:MouseThreshold1")));
}

TEST_F(RegistrySettings, TargetsAreCheckedAndSplit) {
  EXPECT_TRUE(input_adapter::check_target(Capability::PointerPrecision, input_adapter::kMouseTargets[0]));
  EXPECT_FALSE(input_adapter::check_target(Capability::AccessibilityKeys, input_adapter::kMouseTargets[0]));
  EXPECT_EQ(input_adapter::split_target("hklm:A:B"), std::unexpected(std::string("仅允许当前用户的输入设置")));
  EXPECT_EQ(input_adapter::split_target("hkcu:AB"), std::unexpected(std::string("输入设置目标格式无效")));
  EXPECT_EQ(input_adapter::split_target("hkcu:A:"), std::unexpected(std::string("输入设置目标格式无效")));
  EXPECT_EQ(session_adapter::split_target("HKCU:A:B"), std::unexpected(std::string("仅允许当前用户的会话设置")));
  EXPECT_EQ(session_adapter::split_target("hkcu::B"), std::unexpected(std::string("会话设置目标格式无效")));
  EXPECT_EQ(session_adapter::split_target("hkcu:A:b:C"), (std::pair<std::string, std::string>{"HKCU\\A:b", "C"}));
}

TEST_F(RegistrySettings, SessionDwordsAndPrioritySeparation) {
  put("System\\GameConfigStore", "GameDVR_Enabled", std::uint32_t{1});
  EXPECT_EQ(session_adapter::read_dword(session_adapter::kGameDvrTarget), "1");
  EXPECT_EQ(session_adapter::read_dword(session_adapter::kToastTarget),
            std::unexpected("读取会话设置失败：" + std::string(session_adapter::kToastTarget)));
  put("Software\\Microsoft\\Windows\\CurrentVersion\\PushNotifications", "ToastEnabled", std::string("1"));
  EXPECT_EQ(session_adapter::read_dword(session_adapter::kToastTarget),
            std::unexpected("无法解析会话设置：" + std::string(session_adapter::kToastTarget)));
  std::vector<ProposedChange> changes;
  session_adapter::plan_settings({{std::string(session_adapter::kGameDvrTarget), "0", Capability::GameDvr},
                                  {std::string(session_adapter::kToastTarget), "0", Capability::NotificationQuiet}},
                                 changes);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].capability, Capability::GameDvr);

  EXPECT_FALSE(
      schedule_adapter::read_current(Capability::ForegroundPriorityBoost, schedule_adapter::kPrioritySeparationTarget));
  ASSERT_TRUE(schedule_adapter::write_priority_separation("26"));
  EXPECT_EQ(
      schedule_adapter::read_current(Capability::ForegroundPriorityBoost, schedule_adapter::kPrioritySeparationTarget),
      "26");
  EXPECT_EQ(schedule_adapter::read_current(Capability::TimerResolution, schedule_adapter::kPrioritySeparationTarget),
            std::unexpected(std::string("动作不在调度优化白名单中")));
}

TEST(ExecutablePaths, OnlyAbsoluteGamePathsPass) {
  const struct {
    const char* path;
    const char* result;  // the path returned, or the error
  } cases[] = {
      {"/home/p/Games/r5varo.exe", "/home/p/Games/r5varo.exe"},
      {"C:\\Games\\r5varo.exe", "C:\\Games\\r5varo.exe"},
      {"\\\\?\\C:\\Games\\R5VARO_DX12.EXE", "C:\\Games\\R5VARO_DX12.EXE"},
      {"\\\\server\\share\\r5varo.exe", "\\\\server\\share\\r5varo.exe"},
      {"r5varo.exe", "兼容层仅允许规范化 Varo 可执行文件（r5varo.exe / r5varo_dx12.exe）的绝对路径"},
      {"C:/Games/r5varo.exe", "兼容层仅允许规范化 Varo 可执行文件（r5varo.exe / r5varo_dx12.exe）的绝对路径"},
      {" C:\\Games\\r5varo.exe", "Varo 可执行文件路径无效"},
      {"", "Varo 可执行文件路径无效"},
      {"/games/r5varo.exe\n", "Varo 可执行文件路径无效"},
      {"C:\\Games\\other.exe", "兼容层仅允许规范化 Varo 可执行文件（r5varo.exe / r5varo_dx12.exe）的绝对路径"},
      {"C:\\Games\\", "Varo 文件名无效"},
      {"/g/\xff.exe", "Varo 文件名无效"},
  };
  for (const auto& c : cases) {
    const auto r = app_compat::validate_exe_path(c.path);
    EXPECT_EQ(r ? *r : r.error(), c.result) << c.path;
  }
  EXPECT_EQ(graphics_adapter::validate_exe_path("x.exe").error(),
            "GPU 偏好仅允许规范化 Varo 可执行文件（r5varo.exe / r5varo_dx12.exe）的绝对路径");
  EXPECT_EQ(app_compat::check_target(Capability::GameDvr, "appcompat:/a/r5varo.exe").error(), "拒绝非兼容层目标");
  EXPECT_EQ(app_compat::check_target(Capability::AppCompatLayers, "compat:/a/r5varo.exe").error(),
            "拒绝非白名单兼容层目标");
  EXPECT_TRUE(std::holds_alternative<graphics_adapter::GlobalSwitch>(
      *graphics_adapter::check_target(Capability::WindowedOptimization, graphics_adapter::kGlobalTarget)));
  EXPECT_EQ(graphics_adapter::check_target(Capability::VaroGpuPreference, graphics_adapter::kGlobalTarget).error(),
            "拒绝非白名单图形设置目标");
}

TEST(ExecutablePaths, FieldLookup) {
  EXPECT_EQ(graphics_adapter::find_field("gpupreference = 0 ;SwapEffectUpgradeEnable=1", "GpuPreference"), "0");
  EXPECT_EQ(graphics_adapter::find_field("GpuPreference;GpuPreference=2;", "GpuPreference"), "2");
  EXPECT_EQ(graphics_adapter::find_field("", "GpuPreference"), std::nullopt);
  EXPECT_EQ(graphics_adapter::find_field("SwapEffectUpgradeEnable=1;", "GpuPreference"), std::nullopt);
}

TEST_F(RegistrySettings, ExecutableKeyedReadsTellMissingFromEmptyAndOtherTypes) {
  const std::string exe = "/games/r5varo.exe";
  auto layers = app_compat::read_layers(exe);
  ASSERT_TRUE(layers);
  EXPECT_EQ(*layers, std::nullopt);
  put("Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers", exe, std::string(""));
  layers = app_compat::read_layers(exe);
  ASSERT_TRUE(layers);
  EXPECT_EQ(*layers, std::optional<std::string>(""));
  put("SOFTWARE\\Microsoft\\DirectX\\UserGpuPreferences", exe, std::uint32_t{2});
  EXPECT_EQ(graphics_adapter::read_gpu_preferences(exe).error(),
            "reg query 输出中未找到 " + exe + " 的 REG_SZ 行（可能为其他值类型）");
  std::vector<ProposedChange> changes;
  std::vector<std::string> hints;
  graphics_adapter::plan_gpu_preference("/games/r5varo_dx12.exe", changes, hints);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].target, std::string(graphics_adapter::kExeTargetPrefix) + "/games/r5varo_dx12.exe");
  put("SOFTWARE\\Microsoft\\DirectX\\UserGpuPreferences", "/games/r5varo_dx12.exe", std::string("GpuPreference=2;"));
  changes.clear();
  graphics_adapter::plan_gpu_preference("/games/r5varo_dx12.exe", changes, hints);
  EXPECT_TRUE(changes.empty());
  graphics_adapter::plan_gpu_preference("/games/other.exe", changes, hints);
  ASSERT_EQ(hints.size(), 1u);
  EXPECT_TRUE(hints[0].starts_with("逐游戏 GPU 偏好不可用：GPU 偏好仅允许"));
}
