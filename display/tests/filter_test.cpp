// The colour filter engine against an in-memory desktop and the scripted driver: ramps, the
// baseline (in memory and on disk), vibrance, locks and the commands' status.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "core/testing/temp_dir.hpp"
#include "display/displays.hpp"
#include "display/filter.hpp"
#include "display/nvidia.hpp"
#include "platform/nvdrv/fake.hpp"

namespace varo::color_filter {
namespace {

namespace nvdrv = platform::nvdrv;

class FakeDesktop : public DisplayBackend {
 public:
  std::map<std::string, GammaRamp> ramps;
  std::map<std::string, std::string> refuse;  // name → code
  std::vector<std::string> order;
  int writes = 0;
  bool slow = false;  // widens the window between an apply's capture and its writes
  bool unreachable = false;
  Result<std::vector<std::string>> displays() override {
    if (unreachable) return fail("无法连接显示服务器：无 DISPLAY");
    return order;
  }
  Result<GammaRamp> read_ramp(const std::string& name) override {
    std::lock_guard lk(mu);
    auto it = ramps.find(name);
    if (it == ramps.end()) return fail("gone");
    return it->second;
  }
  std::expected<void, WriteError> write_ramp(const std::string& name, const GammaRamp& r) override {
    std::lock_guard lk(mu);
    if (!ramps.contains(name)) return std::unexpected(WriteError{false, {}});
    if (auto it = refuse.find(name); it != refuse.end()) return std::unexpected(WriteError{true, it->second});
    if (slow) std::this_thread::sleep_for(std::chrono::microseconds(300));
    ++writes;
    ramps[name] = r;
    return {};
  }
  bool answers() override { return true; }
  std::mutex mu;
};

GammaRamp warm_ramp() {
  GammaRamp r = identity_ramp();
  for (std::size_t i = 512; i < 768; ++i) r[i] = static_cast<std::uint16_t>(r[i] * 0.8);
  return r;
}

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("LOCALAPPDATA", dir_.path().c_str(), 1);
    desk_ = std::make_shared<FakeDesktop>();
    desk_->order = {"DP-1", "HDMI-1"};
    desk_->ramps["DP-1"] = warm_ramp();
    desk_->ramps["HDMI-1"] = identity_ramp();
    install_backend_for_tests(desk_);
    nvdrv::FakeScript s;
    s.displays.push_back({"DP-1", nvdrv::DvcInfoEx{nvdrv::kDvcInfoVersion, 10, 0, 63, 10}});
    driver_ = std::make_shared<nvdrv::FakeDriver>(s);
    nvdrv::install_for_tests(driver_);
    reset_for_tests();
  }
  void TearDown() override {
    nvdrv::install_for_tests(nullptr);
    install_backend_for_tests(nullptr);
    reset_for_tests();
    ::unsetenv("LOCALAPPDATA");
  }
  bool file() const { return std::filesystem::exists(baseline_path()); }
  testing::TempDir dir_;
  std::shared_ptr<FakeDesktop> desk_;
  std::shared_ptr<nvdrv::FakeDriver> driver_;
};

TEST(Ramp, MatchesTheFormulaAtItsFixedPoints) {
  struct Case {
    FilterParams p;
    std::size_t index;
    std::uint16_t want;
  };
  const Case cases[] = {
      {{0, 0, 100, 0, 0}, 128, static_cast<std::uint16_t>(std::lround(std::pow(128.0 / 255, 2) * 65535))},
      {{0, 0, 100, 0, 0}, 255, 65535},
      {{0, 0, 100, 0, 0}, 0, 0},
      {{0, 100, 0, 0, 0}, 0, 9830},
      {{0, 0, 0, 0, 100}, 237, 65535},        // red saturates from 237 on
      {{0, 0, 0, 0, 100}, 512 + 255, 45875},  // blue 0.7 x 65535 = 45874.5, half away from zero
      {{0, 0, 0, 0, 100}, 256 + 100, 100 * 257},
  };
  for (const auto& c : cases) EXPECT_EQ(compute_ramp(c.p)[c.index], c.want) << c.index;
  EXPECT_EQ(compute_ramp({}), identity_ramp());
  EXPECT_EQ(compute_ramp(FilterParams{0, 150, 0, 0, 0}.clamped()), compute_ramp({0, 100, 0, 0, 0}));
}

TEST(Params, ReaderTakesObjectsAndArraysAndRefusesNonIntegers) {
  using J = nlohmann::ordered_json;
  EXPECT_EQ(*read_filter_params(J::parse(R"({"gamma":10,"other":1})")), (FilterParams{0, 0, 10, 0, 0}));
  EXPECT_EQ(*read_filter_params(J::parse("[1,2]")), (FilterParams{1, 2, 0, 0, 0}));
  for (const char* bad : {R"({"gamma":1.5})", R"({"gamma":"1"})", R"({"gamma":3000000000})", "[1,2,3,4,5,6]", "7"})
    EXPECT_FALSE(read_filter_params(J::parse(bad))) << bad;
}

TEST_F(Engine, ApplyThenResetPutsBackEveryDisplayExactly) {
  const auto before = desk_->ramps;
  auto notes = apply_filter({0, 0, 100, 0, 0});
  ASSERT_TRUE(notes) << notes.error();
  EXPECT_TRUE(notes->empty());
  EXPECT_EQ(desk_->ramps["HDMI-1"], compute_ramp({0, 0, 100, 0, 0}));
  EXPECT_TRUE(file());
  // A second apply keeps the first baseline.
  ASSERT_TRUE(apply_filter({0, 0, -50, 0, 0}));
  ASSERT_TRUE(restore_baseline(true));
  EXPECT_EQ(desk_->ramps, before);
  EXPECT_FALSE(file());
  EXPECT_FALSE(baseline_held_for_tests());
}

TEST_F(Engine, SelfHealWithoutABaselineFileWritesNothing) {
  startup_self_heal();
  EXPECT_EQ(desk_->writes, 0);
  EXPECT_EQ(desk_->ramps["DP-1"], warm_ramp());
}

TEST_F(Engine, AFilterLeftByAKilledRunIsHealedFromTheFile) {
  ASSERT_TRUE(apply_filter({0, 20, 0, 0, 0}));
  // The process dies: memory is gone, the file stays.
  reset_for_tests();
  startup_self_heal();
  EXPECT_EQ(desk_->ramps["DP-1"], warm_ramp());
  EXPECT_EQ(desk_->ramps["HDMI-1"], identity_ramp());
  EXPECT_FALSE(file());
}

TEST_F(Engine, AnApplyBeforeTheSelfHealTakesTheEarlierRunsBaseline) {
  ASSERT_TRUE(apply_filter({0, 20, 0, 0, 0}));
  reset_for_tests();
  ASSERT_TRUE(apply_filter({0, 0, 30, 0, 0}));
  ASSERT_TRUE(restore_baseline(true));
  EXPECT_EQ(desk_->ramps["DP-1"], warm_ramp());
}

TEST_F(Engine, VibranceMapsTheDriverRangeAndResetReturnsTheCapturedLevel) {
  const std::pair<int, int> cases[] = {{100, 63}, {-100, 0}, {50, 10 + (50 * 53) / 100}, {150, 63}};
  for (auto [v, level] : cases) {
    ASSERT_TRUE(apply_filter({v, 0, 0, 0, 0}));
    EXPECT_EQ(driver_->level_of("DP-1"), level) << v;
    EXPECT_EQ(desk_->ramps["HDMI-1"], identity_ramp());
  }
  ASSERT_TRUE(restore_baseline(true));
  EXPECT_EQ(driver_->level_of("DP-1"), 10);
}

TEST_F(Engine, WithoutADriverVibranceIsANoteAndTheRampStillGoesOut) {
  nvdrv::install_for_tests(nullptr);
  reset_for_tests();
  ::setenv("VARO_FAKE_NVDRV", (dir_.path() / "none.json").c_str(), 1);
  testing::write_file(dir_.path() / "none.json", R"({"load_error":"没有驱动"})");
  auto notes = apply_filter({40, 0, 10, 0, 0});
  ::unsetenv("VARO_FAKE_NVDRV");
  ASSERT_TRUE(notes) << notes.error();
  ASSERT_EQ(notes->size(), 1u);
  EXPECT_TRUE((*notes)[0].starts_with("显示驱动的 RandR 接口不可用")) << (*notes)[0];
  EXPECT_EQ(desk_->ramps["DP-1"], compute_ramp({40, 0, 10, 0, 0}));
}

TEST_F(Engine, ALargeRampGetsTheSizeNoteAndARefusedWriteTheRightHint) {
  auto notes = apply_filter({0, -100, 100, -100, 100});
  ASSERT_TRUE(notes);
  ASSERT_FALSE(notes->empty());
  EXPECT_TRUE(notes->back().starts_with("当前参数幅度较大（ramp 最大偏差 ")) << notes->back();
  desk_->refuse["HDMI-1"] = "9";
  auto big = apply_filter({0, -100, 100, -100, 100});
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().find("HDMI-1：错误码 9；ramp 最大偏差"), std::string::npos) << big.error();
  auto small = apply_filter({0, 0, 10, 0, 0});
  ASSERT_FALSE(small);
  EXPECT_NE(small.error().find("错误码 9；驱动/显示管线拒绝了写入"), std::string::npos) << small.error();
  // The other display was written all the same.
  EXPECT_EQ(desk_->ramps["DP-1"], compute_ramp({0, 0, 10, 0, 0}));
}

TEST_F(Engine, NoDisplayServerFailsTheApplyAndLeavesNoBaseline) {
  desk_->unreachable = true;
  auto r = apply_filter({0, 0, 10, 0, 0});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "写入屏幕伽马失败（无法连接显示服务器：无 DISPLAY）");
  EXPECT_FALSE(file());
  EXPECT_FALSE(baseline_held_for_tests());
}

TEST_F(Engine, ABrokenApplyLockRefusesEverythingAndTheSelfHealStaysQuiet) {
  ASSERT_TRUE(apply_filter({0, 10, 0, 0, 0}));
  break_apply_lock_for_tests();
  const int writes = desk_->writes;
  EXPECT_EQ(apply_filter({0, 20, 0, 0, 0}).error(), "状态锁中毒");
  EXPECT_EQ(restore_baseline(true).error(), "状态锁中毒");
  startup_self_heal();
  EXPECT_EQ(desk_->writes, writes);
}

TEST_F(Engine, ARestoreBesideAnApplyNeverLeavesTheFilterWithoutItsBaseline) {
  // Applies and restores from two threads. Whatever order they fall in, either the slot still
  // holds the baseline, or the displays carry no filter: never a filter with nothing to return to.
  desk_->slow = true;
  for (int round = 0; round < 20; ++round) {
    std::thread a([] {
      for (int i = 1; i <= 20; ++i) (void)apply_filter({0, i, 0, 0, 0});
    });
    std::thread b([] {
      for (int i = 0; i < 20; ++i) (void)restore_baseline(true);
    });
    a.join();
    b.join();
    const bool unfiltered = (desk_->ramps["DP-1"] == warm_ramp() || desk_->ramps["DP-1"] == identity_ramp()) &&
                            desk_->ramps["HDMI-1"] == identity_ramp();
    ASSERT_TRUE(baseline_held_for_tests() || unfiltered) << round;
    ASSERT_TRUE(restore_baseline(true));
  }
}

}  // namespace
}  // namespace varo::color_filter
