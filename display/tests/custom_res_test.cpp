// Custom resolutions against the scripted driver: the range check, the timing checks, the
// trial's statuses and what create and delete answer.
#include <gtest/gtest.h>

#include "display/custom_res.hpp"
#include "platform/nvdrv/fake.hpp"
#include "platform/nvdrv/timing_map.hpp"
#include "platform/nvdrv/vibrance_matrix.hpp"

namespace varo::nv_custom_res {
namespace {

namespace nvdrv = platform::nvdrv;

class Modes : public ::testing::Test {
 protected:
  void SetUp() override { use({}); }
  void TearDown() override {
    nvdrv::install_for_tests(nullptr);
    reset_for_tests();
  }
  void use(nvdrv::FakeScript s) {
    if (s.mode_displays.empty()) s.mode_displays = {{0x10, false, false, {}}, {0x20, true, false, {}}};
    driver_ = std::make_shared<nvdrv::FakeDriver>(std::move(s));
    nvdrv::install_for_tests(driver_);
    reset_for_tests();
  }
  std::shared_ptr<nvdrv::FakeDriver> driver_;
};

TEST_F(Modes, OutOfRangeSizesNeverReachTheDriver) {
  for (auto [w, h] : {std::pair{7681u, 1080u}, {319u, 720u}, {1280u, 239u}, {1280u, 4321u}}) {
    EXPECT_EQ(create(w, h, 60).error(), "分辨率超出合理范围（320~7680）");
  }
  EXPECT_EQ(driver_->calls(nvdrv::fn::kInitialize), 0u);
}

TEST_F(Modes, CreateTriesSavesAndRevertsOnTheFirstConnectedDisplay) {
  auto r = create(1280, 720, 60);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "已创建 1280×720@60Hz 选项，当前显示模式已恢复\n游戏内「显示设置 → 分辨率」中即可切换");
  EXPECT_FALSE(driver_->trial_active());
  const auto s = driver_->script();
  EXPECT_TRUE(s.mode_displays[0].modes.empty());
  ASSERT_EQ(s.mode_displays[1].modes.size(), 1u);
  EXPECT_EQ(create(1280, 720, 60).value(), "该分辨率选项已存在");
  EXPECT_EQ(remove(1280, 720, 61).error(), "未找到该自定义分辨率");
  EXPECT_EQ(remove(1280, 720, 0).value(), "已删除 1280×720");
  EXPECT_TRUE(driver_->script().mode_displays[1].modes.empty());
}

TEST_F(Modes, DriverStatusesBecomeTheirTexts) {
  struct Case {
    nvdrv::DriverStatus try_s, save_s, revert_s;
    const char* want;
  };
  const Case cases[] = {
      {-204, 0, 0, "创建失败（驱动状态 -204）：显示器不支持该时序"},
      {-102, 0, 0, "创建失败（驱动状态 -102）：驱动不接受这台显示器的自定义模式（笔记本内屏常由核显驱动，可能不支持）"},
      {-104, 0, 0, "创建失败（驱动状态 -104）：当前显卡或显示输出不支持自定义时序"},
      {-3, 0, 0, "创建失败（驱动状态 -3）：请检查显示器连接和驱动支持"},
      {0, 0, -1, "分辨率选项已保存，但恢复当前显示模式失败（状态 -1）；请立即在系统显示设置中恢复原模式"},
      {0, -5, 0, "保存自定义分辨率失败（状态 -5），当前显示模式已恢复"},
      {0, -5, -1, "保存自定义分辨率失败（状态 -5），且恢复当前显示模式失败（状态 -1）"},
  };
  for (const auto& c : cases) {
    nvdrv::FakeScript s;
    s.try_status = c.try_s, s.save_status = c.save_s, s.revert_status = c.revert_s;
    use(s);
    EXPECT_EQ(create(1920, 1080, 60).error(), c.want);
    EXPECT_EQ(driver_->calls(nvdrv::fn::kSaveCustomDisplay), c.try_s == 0 ? 1u : 0u);
  }
}

TEST_F(Modes, TheComputedRefreshMustLieWithinTwoHertz) {
  struct Case {
    double scale;
    bool ok;
  };
  // 60 Hz scaled: 58 and 62 pass, 57 and 63 do not.
  for (auto c : {Case{58.2 / 60, true}, Case{61.8 / 60, true}, Case{57.0 / 60, false}, Case{63.2 / 60, false}}) {
    nvdrv::FakeScript s;
    s.pclk_scale = c.scale;
    use(s);
    auto r = create(1920, 1080, 60);
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.scale << (r ? *r : r.error());
    if (!c.ok) {
      EXPECT_TRUE(r.error().starts_with("驱动生成的刷新率异常（")) << r.error();
    }
  }
  nvdrv::Timing t{};
  EXPECT_EQ(check_timing(60, t).error(), "驱动返回了不完整的时序，已取消创建，请尝试其他刷新率或分辨率");
}

TEST_F(Modes, StatusWithoutADriverIsUnavailableWithTheLoaderText) {
  nvdrv::FakeScript s;
  s.gpus = 0;
  use(s);
  const auto st = status();
  EXPECT_EQ(st["available"], false);
  EXPECT_EQ(st["error"], "未检测到显卡（状态 0）");
  EXPECT_EQ(st["max_refresh"], 0);
  s.gpus = 1;
  s.missing = {nvdrv::fn::kConnectedDisplayIds};
  use(s);
  EXPECT_EQ(status()["error"], "显示驱动接口缺少所需功能（序号 0x78DBA2）");
}

TEST(VibranceMatrix, KeepsGreyAndLuminanceAndReadsBackItsLevel) {
  for (int level : {-100, -37, 0, 1, 50, 100}) {
    const auto m = nvdrv::saturation_matrix(level);
    EXPECT_EQ(nvdrv::level_of_matrix(m), level);
    // Every row sums to 1 (grey stays grey), and the luma row is kept.
    for (int r = 0; r < 3; ++r) EXPECT_NEAR(m[r * 3] + m[r * 3 + 1] + m[r * 3 + 2], 1.0, 1e-12) << level;
    const double luma[3] = {0.2126, 0.7152, 0.0722};
    for (int c = 0; c < 3; ++c) {
      double mixed = 0;
      for (int r = 0; r < 3; ++r) mixed += luma[r] * m[r * 3 + c];
      EXPECT_NEAR(mixed, luma[c], 1e-12) << level;
    }
  }
  const auto identity = nvdrv::saturation_matrix(0);
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(identity[i], i % 4 == 0 ? 1.0 : 0.0, 1e-12);
}

}  // namespace
}  // namespace varo::nv_custom_res
