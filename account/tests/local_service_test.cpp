// The account commands against the local account service (varo-account-service) on loopback,
// reached through the service-address settings a build without test hooks reads: the CA made for
// this run is trusted for that loopback service, nothing else is mapped or faked.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "account/api_client.hpp"
#include "account/profile.hpp"
#include "account/session_store.hpp"
#include "account/tests/store_support.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "tools/fakeworld/fixture.hpp"

namespace varo::account {
namespace {

namespace fs = std::filesystem;

[[maybe_unused]] const bool g_quick_exit = fakeworld::quick_exit_after_tests();
constexpr const char* kCode = "482913";

template <class T>
T run(runtime::Task<T> task) {
  runtime::start();
  return runtime::block_on(std::move(task));
}

class LocalService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fakeworld::ScratchDir();
    fakeworld::make_test_ca(dir_->path / "tls", {"localhost"});
    process::Spec spec;
    spec.program = ACCOUNT_SERVICE_BIN;
    spec.args = {"--data",      (dir_->path / "data").string(),
                 "--cert",      (dir_->path / "tls" / "server.pem").string(),
                 "--key",       (dir_->path / "tls" / "server.key").string(),
                 "--port-file", (dir_->path / "port").string(),
                 "--code",      kCode};
    spec.pipe_stdin = false;
    auto child = process::spawn(spec);
    ASSERT_TRUE(child) << child.error();
    service_ = new process::Child(std::move(*child));
    std::string port;
    for (int i = 0; i < 100 && port.empty(); ++i) {
      std::ifstream(dir_->path / "port") >> port;
      if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_FALSE(port.empty()) << "the service did not start";
    // Read once per process: set before the first request.
    ::setenv("VARO_ACCOUNT_BASE", fmt::format("https://127.0.0.1:{}/api/account", port).c_str(), 1);
    ::setenv("VARO_ACCOUNT_CA_FILE", (dir_->path / "tls" / "ca.pem").c_str(), 1);
    ::unsetenv("VARO_TEST_HOST_MAP");
    ::unsetenv("VARO_TEST_CA_FILE");
    ::unsetenv("VARO_TEST_RESOLVE");
  }
  static void TearDownTestSuite() {
    if (service_) service_->kill();
    delete service_;
    delete dir_;
  }
  test::FreshStore store_;
  static inline fakeworld::ScratchDir* dir_ = nullptr;
  static inline process::Child* service_ = nullptr;
};

TEST_F(LocalService, ANewPlayerRegistersSignsInAndSignsOut) {
  ASSERT_EQ(service_address().host, "127.0.0.1");
  ASSERT_TRUE(service_address().ca_file);
  auto code = run(request_code("  new.player@example.com "));
  ASSERT_TRUE(code) << code.error();
  // No mail: the page is told where the code is and how long the service keeps it.
  EXPECT_EQ(code->dump(), R"({"delivery":"console","validMinutes":15})");
  auto wrong = run(register_account("new.player@example.com", "000000", "first start 2026"));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "验证码不正确或已过期。");
  auto reg = run(register_account("new.player@example.com", kCode, "first start 2026"));
  ASSERT_TRUE(reg) << reg.error();
  auto again = run(register_account("new.player@example.com", kCode, "first start 2026"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "该邮箱已注册，请直接登录。");

  auto bad = run(login("new.player@example.com", "not my password"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "邮箱或密码错误。");
  auto in = run(login("new.player@example.com", "first start 2026"));
  ASSERT_TRUE(in) << in.error();
  EXPECT_TRUE(in->signedIn);
  EXPECT_TRUE(in->sessionVerified);
  EXPECT_EQ(in->email, "new.player@example.com");

  auto avatar = run(set_avatar("data:image/png;base64,iVBORw0KGgo="));
  ASSERT_TRUE(avatar) << avatar.error();
  EXPECT_EQ(avatar->avatar, "data:image/png;base64,iVBORw0KGgo=");
  auto state = run(account_state());
  ASSERT_TRUE(state) << state.error();
  EXPECT_TRUE(state->sessionVerified);

  ASSERT_TRUE(run(logout()));
  EXPECT_FALSE(session_snapshot());
}

TEST_F(LocalService, APasswordResetEndsTheOldSessionAndTheNewPasswordSignsIn) {
  ASSERT_TRUE(run(request_code("reset.player@example.com")));
  ASSERT_TRUE(run(register_account("reset.player@example.com", kCode, "old password 1")));
  ASSERT_TRUE(run(login("reset.player@example.com", "old password 1")));
  const auto old_token = session_snapshot()->token;
  auto nobody = run(password_reset_request("nobody@example.com"));
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error(), "账号不存在。");
  auto reset_code = run(password_reset_request("reset.player@example.com"));
  ASSERT_TRUE(reset_code) << reset_code.error();
  EXPECT_EQ(reset_code->dump(), R"({"delivery":"console","validMinutes":15})");
  ASSERT_TRUE(run(password_reset("reset.player@example.com", kCode, "new password 2")));
  // The reset signed this device out, and the service no longer knows the old token.
  EXPECT_FALSE(session_snapshot());
  auto me = run(fetch_me(old_token));
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error().status, 401);
  EXPECT_FALSE(run(login("reset.player@example.com", "old password 1")));
  EXPECT_TRUE(run(login("reset.player@example.com", "new password 2")));
}

}  // namespace
}  // namespace varo::account
