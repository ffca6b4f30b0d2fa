// The log upload against the fake log server on loopback, in a network namespace of this test
// program's own: what is sent, in which order, and what the state file keeps.
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/applog.hpp"
#include "core/atomic_file.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/testing/temp_dir.hpp"
#include "maintenance/log_upload/log_upload.hpp"
#include "tools/fakeworld/fixture.hpp"

namespace varo::log_upload {
namespace {

namespace fs = std::filesystem;

const bool g_isolated = fakeworld::enter_private_network();
[[maybe_unused]] const bool g_quick_exit = fakeworld::quick_exit_after_tests();

template <class T>
T run(runtime::Task<T> task) {
  runtime::start();
  return runtime::block_on(std::move(task));
}

class Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(g_isolated) << "needs root for a private network namespace";
    world_ = std::make_unique<fakeworld::World>(fixtures_.path(), std::vector<std::string>{"logs.varotoolkit.com"});
    map_ = std::make_unique<varo::testing::ScopedEnv>(
        "VARO_TEST_HOST_MAP", fmt::format("logs.varotoolkit.com=127.0.0.1:{}", world_->https_port()).c_str());
    ca_ = std::make_unique<varo::testing::ScopedEnv>("VARO_TEST_CA_FILE", world_->ca_file().c_str());
    ::unsetenv("VARO_LOG_UPLOAD_URL");
    ::unsetenv("VARO_LOG_UPLOAD_TOKEN");
    world_->control("/_fw/set?prefix=/logs/upload/&fw_status=200");
    set_log(
        "2026 INFO share https://a-b.trycloudflare.com/v?k=abc&x=1 /home/alice/x http://u:p@10.0.0.2:8080 alice@example.org\n");
  }
  void set_log(const std::string& text) {
    applog::flush_writer(applog::Queue::File, std::chrono::milliseconds(2000));
    auto dir = applog::writer_logs_dir();
    ASSERT_TRUE(dir);
    varo::testing::write_file(*dir / applog::kMainFile, text);
  }
  nlohmann::json puts() {
    nlohmann::json out = nlohmann::json::array();
    for (auto& r : world_->control("/_fw/requests"))
      if (r["method"] == "PUT") out.push_back(r);
    return out;
  }
  varo::testing::TempDir fixtures_, dir_;
  std::unique_ptr<fakeworld::World> world_;
  std::unique_ptr<varo::testing::ScopedEnv> map_, ca_;
};

TEST_F(Upload, SendsTheScrubbedTailWithItsHeadersInOrder) {
  auto done = run(upload(dir_.path(), "1.2.3", Reason::Manual));
  ASSERT_TRUE(done) << done.error();
  const auto sent = puts();
  ASSERT_EQ(sent.size(), 1u);
  const auto raw = read_state(dir_.path());
  const std::string path = sent[0]["path"];
  EXPECT_TRUE(path.starts_with("/logs/upload/" + raw.client_id + "/")) << path;
  EXPECT_EQ(path.size(), std::string("/logs/upload/").size() + 32 + 1 + std::string("YYYYMMDD-HHMMSS.log").size());
  EXPECT_EQ(*done, "已上传 https://logs.varotoolkit.com" + path);
  std::vector<std::string> names;
  for (auto& [k, v] : sent[0]["headers"].items())
    if (k.starts_with("X-") || k == "Content-Type") names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "X-App-Version", "X-Client-Id", "X-Upload-Reason"}));
  EXPECT_EQ(sent[0]["headers"]["X-Upload-Reason"], "manual");
  EXPECT_EQ(sent[0]["headers"]["User-Agent"], "VaroVodorez/1.2.3 log-upload");
  const std::string body = sent[0]["body"];
  EXPECT_NE(body.find("[隧道地址已脱敏]"), std::string::npos);
  EXPECT_NE(body.find("/home/[用户名]/x"), std::string::npos);
  for (const char* gone : {"alice", "u:p", "10.0.0.2", "example.org"})
    EXPECT_EQ(body.find(gone), std::string::npos) << gone;
  EXPECT_EQ(raw.last_result, "上传成功");
  EXPECT_TRUE(raw.last_upload_day);

  // Within 60 s of that attempt a manual upload is refused; a start-up one the same day too.
  auto again = run(upload(dir_.path(), "1.2.3", Reason::Manual));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "两次上传间隔至少 60 秒");
  auto startup = run(upload(dir_.path(), "1.2.3", Reason::Startup));
  ASSERT_FALSE(startup);
  EXPECT_EQ(startup.error(), "今天已上传过（每自然日一次）");
  EXPECT_EQ(puts().size(), 1u);
}

TEST_F(Upload, ServerErrorIsAFailureAndKeepsTheDay) {
  Raw before{"abc", true, "20000101", std::nullopt, std::nullopt};
  write_state(dir_.path(), before);
  world_->control("/_fw/set?prefix=/logs/upload/&fw_status=500&fw_body=");
  auto done = run(upload(dir_.path(), "1", Reason::Startup));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "服务器返回 500 Internal Server Error");
  const auto raw = read_state(dir_.path());
  EXPECT_EQ(raw.last_upload_day, "20000101");
  EXPECT_EQ(raw.last_result, "服务器返回 500 Internal Server Error");
  EXPECT_TRUE(raw.last_attempt_at_ms);
  // The manual gap counts from that attempt.
  EXPECT_EQ(run(upload(dir_.path(), "1", Reason::Manual)).error(), "两次上传间隔至少 60 秒");
}

TEST_F(Upload, RefusalsSendNothing) {
  {
    varo::testing::ScopedEnv url("VARO_LOG_UPLOAD_URL", "http://logs.varotoolkit.com/logs/upload");
    auto done = run(upload(dir_.path(), "1", Reason::Manual));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "日志上传地址无效：必须是 https 地址");
    EXPECT_FALSE(fs::exists(dir_.path() / kStateFile));
  }
  {
    varo::testing::ScopedEnv token("VARO_LOG_UPLOAD_TOKEN", "a\r\nX-Evil: 1");
    auto done = run(upload(dir_.path(), "1", Reason::Manual));
    ASSERT_FALSE(done);
    EXPECT_EQ(read_state(dir_.path()).last_result, done.error());
  }
  set_log(" \n\t\n");
  Raw old{"abc", true, std::nullopt, std::nullopt, std::nullopt};
  write_state(dir_.path(), old);
  auto empty = run(upload(dir_.path(), "1", Reason::Startup));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "日志为空，未上传");
  EXPECT_EQ(read_state(dir_.path()).last_result, "日志为空，未上传");
  EXPECT_EQ(puts().size(), 0u);
}

TEST_F(Upload, TokenHeaderAndEndpointOverride) {
  varo::testing::ScopedEnv url("VARO_LOG_UPLOAD_URL", "https://logs.varotoolkit.com/logs/upload//");
  varo::testing::ScopedEnv token("VARO_LOG_UPLOAD_TOKEN", "t0k");
  ASSERT_TRUE(run(upload(dir_.path(), "1", Reason::Startup)));
  const auto sent = puts();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["headers"]["X-Upload-Token"], "t0k");
  EXPECT_EQ(sent[0]["headers"]["X-Upload-Reason"], "startup");
  EXPECT_FALSE(std::string(sent[0]["path"]).starts_with("/logs/upload//"));
}

// The user switches uploads off while a start-up upload waits for the server: the attempt's
// outcome is stored beside the new "off", which stays.
TEST_F(Upload, AnAttemptKeepsTheSwitchAsItWasSetMeanwhile) {
  Raw on{"abc123", true, std::nullopt, std::nullopt, std::nullopt, 5, true};
  write_state(dir_.path(), on);
  world_->control("/_fw/set?prefix=/logs/upload/&fw_status=200&fw_delay_ms=3000");
  runtime::start();
  Result<std::string> done = fail("not run");
  std::thread sender([&] { done = runtime::block_on(upload(dir_.path(), "1", Reason::Startup)); });
  for (int i = 0; i < 400 && puts().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(puts().size(), 1u);  // the request is on its way, its answer held
  Raw off = read_state(dir_.path());
  off.enabled = false;
  off.local_answer = false;
  off.changed_at_ms = 9;
  write_state(dir_.path(), off);
  sender.join();
  ASSERT_TRUE(done) << done.error();
  const auto raw = read_state(dir_.path());
  EXPECT_FALSE(raw.enabled);
  EXPECT_EQ(raw.local_answer, false);
  EXPECT_EQ(raw.changed_at_ms, 9u);
  EXPECT_EQ(raw.client_id, "abc123");
  EXPECT_EQ(raw.last_result, "上传成功");
  EXPECT_TRUE(raw.last_upload_day);
}

TEST_F(Upload, StartupTaskWaitsForConsent) {
  const auto dir = paths::app_local_dir();
  ASSERT_TRUE(dir);
  fs::remove(*dir / kStateFile);
  run(startup_task("1"));
  EXPECT_EQ(puts().size(), 0u);
  // The acknowledged notice stores this machine's answer; from then on the start-up upload runs.
  auto answered = read_state(*dir);
  answered.local_answer = true;
  write_state(*dir, answered);
  run(startup_task("1"));
  EXPECT_EQ(puts().size(), 1u);
  fs::remove(*dir / kStateFile);
}

}  // namespace
}  // namespace varo::log_upload
