// The in-app player over the in-memory window shell: link refusal, opening and re-pointing the
// window, the error-page retry flag, closing, and the window commands without a window.
#include <future>

#include <gtest/gtest.h>
#include <boost/asio/use_future.hpp>

#include "core/events.hpp"
#include "media/tests/test_support.hpp"
#include "net/exchange.hpp"
#include "platform/fake_shell.hpp"
#include "share/player/player_window.hpp"

namespace varo::share {
namespace {

using json = nlohmann::ordered_json;
namespace pw = player_window;

class TestApp : public ::varo::commands::AppHandle {
 public:
  TestApp() { pw::register_states(states_); }
  ::varo::commands::StateRegistry& states() override { return states_; }
  shell::Shell* shell() override { return &shell_; }
  shell::FakeShell shell_;

 private:
  ::varo::commands::StateRegistry states_;
};

class Player : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime::start();
    events::set_sink(sink_);
    ASSERT_TRUE(app_.shell_.create_window({.label = "main", .url = "varo://localhost/index.html"}));
    app_.shell_.set_window_event_handler([this](const std::string& label, shell::WindowEvent& ev) {
      handled_.push_back(pw::on_player_window_closed(app_, label, ev.kind));
    });
    reachable([](const std::string&) { return false; });
  }
  void TearDown() override {
    events::set_sink(nullptr);
    net::testing::script_status({});
  }
  // Which origins answer the probe.
  void reachable(std::function<bool(const std::string&)> up) {
    net::testing::script_status(
        [this, up](std::string url, std::uint64_t, std::string) -> runtime::Task<Result<std::uint16_t>> {
          probed_.push_back(url);
          if (up(url)) co_return std::uint16_t{204};
          co_return fail("连接失败");
        });
  }
  // Runs the open command while pumping the shell's loop, as the event-loop thread would.
  Result<json> open(const std::string& url) {
    auto f = boost::asio::co_spawn(runtime::executor(), pw::open(app_, url), boost::asio::use_future);
    while (f.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) app_.shell_.pump();
    return f.get();
  }
  pw::SharePlayerState& state() { return *app_.states().get<pw::SharePlayerState>(pw::kStateName); }
  std::size_t closed_events() {
    std::size_t n = 0;
    for (auto& e : sink_->take()) n += e.name == "share-player-closed" && e.target == "main" && e.payload.is_null();
    return n;
  }

  TestApp app_;
  std::shared_ptr<events::RecordingSink> sink_ = std::make_shared<events::RecordingSink>();
  std::vector<std::string> probed_;
  std::vector<bool> handled_;
};

TEST_F(Player, RefusedLinkChangesNothing) {
  state().retry_active = true;
  auto logged = media::testsupport::log_count("打开播放器");
  auto r = open("ftp://10.0.0.1/r/a");
  EXPECT_EQ(r.error(), "不支持的协议 ftp：分享链接只会是 http/https");
  EXPECT_FALSE(app_.shell_.has_window("share-player"));
  EXPECT_TRUE(state().retry_active);
  EXPECT_TRUE(probed_.empty());
  EXPECT_EQ(media::testsupport::log_count("打开播放器"), logged);
}

TEST_F(Player, OpensThenRepointsTheSameWindow) {
  auto first = open(" http://10.1.2.3:9000/r/abc?k=secret1 ");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first,
            (json{{"status", "opened_unreachable"}, {"room", "abc"}, {"url", "http://10.1.2.3:9000/r/abc?k=secret1"}}));
  // 10.1.2.3 is not this machine: its access code is never offered to a local port.
  EXPECT_EQ(probed_, (std::vector<std::string>{"http://10.1.2.3:9000/healthz"}));
  auto* w = app_.shell_.window("share-player");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->spec.title, "分享观看");
  EXPECT_EQ(w->url, "http://10.1.2.3:9000/r/abc?k=secret1");
  EXPECT_EQ(w->size, (shell::Size{960, 540}));
  EXPECT_EQ(w->spec.min_width, 640u);
  EXPECT_EQ(w->spec.min_height, 360u);
  EXPECT_TRUE(w->spec.resizable);
  EXPECT_EQ(w->spec.browser_args, "--proxy-bypass-list=<-loopback>;localhost;127.0.0.1");
  EXPECT_EQ(media::testsupport::log_count(
                "打开播放器 room=abc probe=unreachable secureUpgrade=false url=http://10.1.2.3:9000/r/abc?k=***"),
            1u);
  EXPECT_EQ(media::testsupport::log_count("secret1"), 0u) << "the access code stays out of the log";

  reachable([](const std::string&) { return true; });
  auto second = open("https://cat-1.trycloudflare.com/r/xyz");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["status"], "opened");
  EXPECT_EQ(app_.shell_.window("share-player")->url, "https://cat-1.trycloudflare.com/r/xyz");
  auto calls = app_.shell_.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "create:share-player"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "navigate=https://cat-1.trycloudflare.com/r/xyz:share-player"), 1);
  EXPECT_EQ(calls.back(), "focus:share-player");
}

TEST_F(Player, ErrorPageFlagLogsOncePerTransition) {
  auto started =
      media::testsupport::log_count("页面加载失败，重试看护已启动（每 8s 重载）：chrome-error://chromewebdata/");
  auto took_over = media::testsupport::log_count("观众页已接管，重试看护停止");
  ASSERT_TRUE(open("http://127.0.0.1:9/r/a"));
  auto& sh = app_.shell_;
  sh.page_load("share-player", std::string(shell::kErrorPageUrl), shell::PageLoad::Started);
  EXPECT_FALSE(state().retry_active);
  for (int i = 0; i < 3; ++i)
    sh.page_load("share-player", std::string(shell::kErrorPageUrl), shell::PageLoad::Finished);
  EXPECT_TRUE(state().retry_active);
  EXPECT_EQ(media::testsupport::log_count("页面加载失败，重试看护已启动（每 8s 重载）：chrome-error://chromewebdata/"),
            started + 1);
  sh.page_load("share-player", "http://127.0.0.1:9/r/a", shell::PageLoad::Finished);
  sh.page_load("share-player", "http://127.0.0.1:9/r/a", shell::PageLoad::Finished);
  EXPECT_FALSE(state().retry_active);
  EXPECT_EQ(media::testsupport::log_count("观众页已接管，重试看护停止"), took_over + 1);
}

TEST_F(Player, ClosingTellsTheUiAndClearsTheFlag) {
  ASSERT_TRUE(open("http://127.0.0.1:9/r/a"));
  sink_->take();
  auto by_user = media::testsupport::log_count("播放器窗口被用户关闭");
  state().retry_active = true;
  ASSERT_TRUE(app_.shell_.request_close("share-player"));
  EXPECT_EQ(closed_events(), 2u) << "one for the close request, one for the destruction";
  EXPECT_EQ(media::testsupport::log_count("播放器窗口被用户关闭"), by_user + 1);
  EXPECT_FALSE(state().retry_active);

  ASSERT_TRUE(open("http://127.0.0.1:9/r/a"));
  sink_->take();
  EXPECT_EQ(pw::close(app_).value(), json(nullptr));
  EXPECT_EQ(closed_events(), 1u);
  EXPECT_EQ(media::testsupport::log_count("播放器窗口被用户关闭"), by_user + 1);
  EXPECT_EQ(pw::close(app_).value(), json(nullptr));
  EXPECT_EQ(closed_events(), 0u);

  // Without the main window nothing is sent, but the flag is still cleared.
  ASSERT_TRUE(open("http://127.0.0.1:9/r/a"));
  ASSERT_TRUE(app_.shell_.destroy_window("main"));
  sink_->take();
  state().retry_active = true;
  ASSERT_TRUE(app_.shell_.request_close("share-player"));
  EXPECT_EQ(closed_events(), 0u);
  EXPECT_FALSE(state().retry_active);
  handled_.clear();
  app_.shell_.deliver("crosshair-overlay", {shell::WindowEventKind::CloseRequested});
  EXPECT_EQ(handled_, (std::vector<bool>{false}));
}

TEST_F(Player, WindowCommandsNeedTheWindow) {
  for (auto r : {pw::reload(app_), pw::set_fullscreen(app_, true), pw::set_topmost(app_, true)})
    EXPECT_EQ(r.error(), "播放器窗口未打开");
  ASSERT_TRUE(open("http://127.0.0.1:9/r/a"));
  EXPECT_TRUE(pw::reload(app_));
  EXPECT_TRUE(pw::set_fullscreen(app_, true));
  EXPECT_TRUE(pw::set_topmost(app_, true));
  auto* w = app_.shell_.window("share-player");
  EXPECT_EQ(w->reloads, 1);
  EXPECT_TRUE(w->fullscreen);
  EXPECT_TRUE(w->always_on_top);
  app_.shell_.fail_op("reload");
  app_.shell_.fail_op("fullscreen=false");
  app_.shell_.fail_op("topmost=false");
  EXPECT_EQ(pw::reload(app_).error(), "重新加载失败：reload 失败");
  EXPECT_EQ(pw::set_fullscreen(app_, false).error(), "设置全屏失败：fullscreen=false 失败");
  EXPECT_EQ(pw::set_topmost(app_, false).error(), "设置置顶失败：topmost=false 失败");
  EXPECT_FALSE(state().retry_active) << "the commands leave the flag alone";
}

}  // namespace
}  // namespace varo::share
