// The colour filter and custom resolutions against a real X server: a private 1920x1080 Xvfb,
// ramps read back over a second connection, modes seen by a second client, the server dropping a
// mode with the connection that made it, and saved modes coming back.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "core/process.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/testing/xvfb.hpp"
#include "display/custom_res.hpp"
#include "display/displays.hpp"
#include "display/filter.hpp"
#include "platform/nvdrv/custom_modes_file.hpp"
#include "platform/nvdrv/driver.hpp"
#include "platform/nvdrv/x_session.hpp"
#include "platform/x11/gamma.hpp"
#include "platform/x11/outputs.hpp"

namespace varo {
namespace {

namespace x11 = platform::x11;
namespace nvdrv = platform::nvdrv;

class OnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto x = varo::testing::start_private_xvfb(xvfb_, "1920x1080x24");
    ASSERT_TRUE(x) << x.error();
    ::setenv("LOCALAPPDATA", dir_.path().c_str(), 1);
    nvdrv::close_x_session_for_tests();
    color_filter::reset_for_tests();
    nv_custom_res::reset_for_tests();
    auto o = x11::Connection::open();
    ASSERT_TRUE(o) << o.error();
    other_ = std::move(*o);
  }
  void TearDown() override {
    other_.reset();
    nvdrv::close_x_session_for_tests();
    xvfb_.kill();
    ::unsetenv("LOCALAPPDATA");
  }
  x11::GammaDisplay screen() {
    auto d = x11::gamma_displays(*other_);
    EXPECT_TRUE(d && d->size() == 1);
    return d && !d->empty() ? d->front() : x11::GammaDisplay{};
  }
  x11::Ramp256 ramp_seen() { return x11::read_crtc_ramp(*other_, screen().crtc).value(); }
  // The modes of the output as the second client sees them, by name.
  std::vector<std::string> output_modes() {
    std::vector<std::string> names;
    auto outputs = x11::list_outputs(*other_).value();
    auto modes = x11::list_modes(*other_).value();
    for (auto id : outputs.front().modes)
      for (const auto& m : modes)
        if (m.id == id) names.push_back(m.name);
    return names;
  }
  std::pair<std::uint32_t, std::uint32_t> crtc_size() {
    auto d = screen();
    return {d.width, d.height};
  }
  testing::TempDir dir_;
  process::Child xvfb_;
  std::shared_ptr<x11::Connection> other_;
};

TEST_F(OnXvfb, TheScreenIsOneDisplayWithA256EntryTableAndThePrimaryAtTheOrigin) {
  const auto d = screen();
  EXPECT_EQ(d.name, "screen");
  EXPECT_EQ(d.gamma_size, 256u);
  EXPECT_TRUE(d.primary);
  EXPECT_EQ(color_filter::desktop_displays(), std::vector<std::string>{"screen"});
  EXPECT_EQ(color_filter::advanced_color_status().state, color_filter::AdvancedColorState::Inactive);
}

TEST_F(OnXvfb, AFilterReadsBackExactlyAndAResetPutsBackTheRampBefore) {
  x11::Ramp256 warm{};
  for (std::size_t i = 0; i < 768; ++i) warm[i] = static_cast<std::uint16_t>((i % 256) * 257 * (i >= 512 ? 0.8 : 1.0));
  ASSERT_TRUE(x11::write_crtc_ramp(*other_, screen().crtc, warm));
  ASSERT_TRUE(color_filter::apply_filter({0, 0, 100, 0, 0}));
  const auto seen = ramp_seen();
  for (std::size_t ch = 0; ch < 3; ++ch)
    EXPECT_EQ(seen[ch * 256 + 128], static_cast<std::uint16_t>(std::lround(std::pow(128.0 / 255, 2) * 65535)));
  ASSERT_TRUE(color_filter::restore_baseline(true));
  EXPECT_EQ(ramp_seen(), warm);
}

TEST_F(OnXvfb, CustomModeIsTriedSavedRevertedAndComesBackAfterARestart) {
  auto r = nv_custom_res::create(1280, 720, 60);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->starts_with("已创建 1280×720@60Hz 选项，当前显示模式已恢复")) << *r;
  auto names = output_modes();
  EXPECT_NE(std::find(names.begin(), names.end(), "varo-1280x720@60"), names.end());
  EXPECT_EQ(crtc_size(), (std::pair<std::uint32_t, std::uint32_t>{1920, 1080}));
  auto saved = nvdrv::load_custom_modes(nvdrv::custom_modes_path());
  ASSERT_TRUE(saved && saved->size() == 1);
  EXPECT_EQ(saved->front().timing.htotal, 1440u);  // CVT-RB 1280x720@60: 1440 x 741 at 64 MHz
  EXPECT_EQ(saved->front().timing.vtotal, 741u);
  EXPECT_EQ(saved->front().timing.dot_clock_hz, 64000000u);
  EXPECT_EQ(nv_custom_res::create(1280, 720, 60).value(), "该分辨率选项已存在");

  // A new start on a server that no longer has the mode (a restart, or a server that dropped it
  // with the connection that made it) puts it back from the file.
  nvdrv::close_x_session_for_tests();
  {
    const auto outputs = x11::list_outputs(*other_).value();
    const auto modes = x11::list_modes(*other_).value();
    const auto& out = outputs.front();
    for (const auto& m : modes) {
      if (m.name != "varo-1280x720@60") continue;
      if (std::find(out.modes.begin(), out.modes.end(), m.id) != out.modes.end()) {
        ASSERT_TRUE(x11::delete_output_mode(*other_, out.id, m.id));
      }
      ASSERT_TRUE(x11::destroy_mode(*other_, m.id));
    }
  }
  names = output_modes();
  ASSERT_EQ(std::find(names.begin(), names.end(), "varo-1280x720@60"), names.end());
  nvdrv::restore_saved_modes();
  names = output_modes();
  EXPECT_NE(std::find(names.begin(), names.end(), "varo-1280x720@60"), names.end());

  auto status = nv_custom_res::status();
  EXPECT_EQ(status["available"], true);
  EXPECT_EQ(status["custom_resolutions"].dump(), "[[1280,720,60]]");

  EXPECT_EQ(nv_custom_res::remove(1280, 720, 60).value(), "已删除 1280×720");
  names = output_modes();
  EXPECT_EQ(std::find(names.begin(), names.end(), "varo-1280x720@60"), names.end());
  EXPECT_TRUE(nvdrv::load_custom_modes(nvdrv::custom_modes_path())->empty());
}

TEST_F(OnXvfb, AModeNameAnotherClientHoldsGetsAFreeName) {
  auto clash = x11::cvt_rb_timing(1280, 720, 50).value();
  ASSERT_TRUE(x11::create_mode(*other_, "varo-1280x720@60", clash));
  auto r = nv_custom_res::create(1280, 720, 60);
  ASSERT_TRUE(r) << r.error();
  auto names = output_modes();
  EXPECT_NE(std::find(names.begin(), names.end(), "varo-1280x720@60-2"), names.end());
}

TEST_F(OnXvfb, ACorruptModeFileIsSetAsideAndNothingIsCreated) {
  const auto file = nvdrv::custom_modes_path();
  testing::write_file(file, R"({"version":1,"modes":[{"output":"screen")");
  nvdrv::restore_saved_modes();
  EXPECT_FALSE(std::filesystem::exists(file));
  bool aside = false;
  for (auto& e : std::filesystem::directory_iterator(file.parent_path()))
    aside = aside || e.path().filename().string().starts_with("custom-modes.json.corrupt-");
  EXPECT_TRUE(aside);
  for (const auto& n : output_modes()) EXPECT_FALSE(n.starts_with("varo-")) << n;
}

}  // namespace
}  // namespace varo
