// The kept-running capture helper against the real lumo-capture on a private display: requests
// answered by one process, a helper killed between requests started again within the next one,
// and nothing left running once it is stopped.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "core/process.hpp"
#include "media/capture/still_helper.hpp"
#include "media/tests/x_desktop.hpp"

namespace varo::media::capture {
namespace {

using namespace std::chrono_literals;

class StillHelperOnDisplay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    desktop_ = new e2e::XDesktop();
    ASSERT_TRUE(desktop_->start()) << "no private display";
    window_ = new process::Child(e2e::start_test_window("Varo Legends", 0, 0, 320, 240));
    ASSERT_TRUE(e2e::wait_until([] { return e2e::find_window("Varo Legends").has_value(); }, e2e::kWindowShows));
  }
  static void TearDownTestSuite() {
    delete window_;
    if (desktop_) desktop_->stop();
    delete desktop_;
  }
  static const CaptureSource* game(const std::vector<CaptureSource>& sources) {
    for (const auto& s : sources)
      if (s.kind == "window" && s.title == "Varo Legends") return &s;
    return nullptr;
  }
  static e2e::XDesktop* desktop_;
  static process::Child* window_;
};
e2e::XDesktop* StillHelperOnDisplay::desktop_ = nullptr;
process::Child* StillHelperOnDisplay::window_ = nullptr;

TEST_F(StillHelperOnDisplay, OneHelperAnswersEveryPassAndComesBackAfterItIsKilled) {
  StillHelper helper(LUMO_CAPTURE_EXE);
  for (int pass = 0; pass < 3; ++pass) {
    auto sources = helper.list_sources();
    ASSERT_TRUE(sources) << sources.error();
    const CaptureSource* g = game(*sources);
    ASSERT_NE(g, nullptr);
    auto bmp = helper.preview_bitmap(*g, 1920, 1080, kRecognitionPreviewLimit);
    ASSERT_TRUE(bmp) << bmp.error();
    EXPECT_EQ(bmp->size(), 54u + 1920u * 3 * 1080);
  }
  EXPECT_EQ(helper.starts(), 1u) << "three passes, one process";
  const auto first = helper.pid();
  ASSERT_TRUE(first.has_value());

  ASSERT_EQ(::kill(*first, SIGKILL), 0);
  auto sources = helper.list_sources();
  ASSERT_TRUE(sources) << "the request that finds the helper dead is answered by a new one: " << sources.error();
  EXPECT_EQ(helper.starts(), 2u);
  const auto second = helper.pid();
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *first);

  // Stopped, it is gone; a later request starts one again.
  helper.stop();
  EXPECT_FALSE(helper.pid().has_value());
  EXPECT_FALSE(process::alive(*second));
  ASSERT_TRUE(helper.list_sources());
  EXPECT_EQ(helper.starts(), 3u);
}

TEST_F(StillHelperOnDisplay, FailuresCarryTheOneShotTextsAndKeepTheHelper) {
  StillHelper helper(LUMO_CAPTURE_EXE);
  auto sources = helper.list_sources();
  ASSERT_TRUE(sources) << sources.error();
  const CaptureSource* g = game(*sources);
  ASSERT_NE(g, nullptr);
  CaptureSource reused = *g;
  reused.creation_time = std::to_string(std::stoull(g->creation_time) + 1);
  auto r = helper.preview_bitmap(reused, 1920, 1080, kRecognitionPreviewLimit);
  ASSERT_FALSE(r);
  auto once = preview_bitmap(LUMO_CAPTURE_EXE, reused, 1920, 1080, kRecognitionPreviewLimit);
  ASSERT_FALSE(once);
  EXPECT_EQ(r.error(), once.error());
  // Too large for the caller's limit: refused with the one-shot text, and the next answer lines up.
  auto big = helper.preview_bitmap(*g, 1920, 1080, 1000);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "采集组件输出超过 1000 字节上限，已拒绝不完整图像");
  auto next = helper.preview_bitmap(*g, 64, 36, kRecognitionPreviewLimit);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->size(), 54u + 192u * 36);
  EXPECT_EQ(helper.starts(), 1u);
}

TEST(StillHelper, AHelperThatDiesAtOnceFailsTheRequestInsteadOfLooping) {
  StillHelper helper("/bin/true");
  auto r = helper.list_sources();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "采集组件返回失败（--list）：退出码 0");
  EXPECT_EQ(helper.starts(), 1u);
}

}  // namespace
}  // namespace varo::media::capture
