// The request engine's route, retry and failure rules over a scripted network: each route answers
// from a script of outcomes, so no socket is opened.
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "account/api_client.hpp"
#include "account/profile.hpp"
#include "core/runtime.hpp"
#include "core/testing/temp_dir.hpp"
#include "net/exchange.hpp"
#include "net/proxy.hpp"

namespace varo::account {
namespace {

using net::ExchangeError;
using net::ExchangeFault;
using net::ExchangeReply;
using net::ExchangeResult;

struct Script {
  std::mutex mu;
  std::deque<ExchangeResult> outcomes;  // in the order the attempts happen
  std::vector<std::string> attempts;    // "proxy|direct method path"
};

Script& script() {
  static Script s;
  return s;
}

runtime::Task<ExchangeResult> scripted(net::Exchange ex) {
  auto& s = script();
  std::lock_guard lk(s.mu);
  s.attempts.push_back((ex.proxy ? *ex.proxy : std::string("direct")) + " " + ex.method + " " + ex.url);
  if (s.outcomes.empty()) co_return std::unexpected(ExchangeError{ExchangeFault::Connect, "no script"});
  auto next = std::move(s.outcomes.front());
  s.outcomes.pop_front();
  co_return next;
}

const std::vector<varo::Route> kThreeRoutes{varo::Route{}, varo::Route{"http://127.0.0.1:7890"},
                                            varo::Route{"socks5://127.0.0.1:1080"}};

ExchangeResult reply(std::uint16_t status, std::string body) { return ExchangeReply{status, std::move(body)}; }
ExchangeResult failure(ExchangeFault f) { return std::unexpected(ExchangeError{f, "boom"}); }

struct Case {
  const char* name;
  bool proxies;
  const char* method;
  const char* path;
  std::vector<ExchangeResult> outcomes;
  std::size_t attempts;
  std::string message_prefix;
  std::optional<std::uint16_t> status;
};

TEST(AccountEngine, RoutesRetriesAndFailures) {
  // One loopback address for the host: no resolver is asked and nothing is probed.
  varo::testing::ScopedEnv resolve("VARO_TEST_RESOLVE", "varotoolkit.com=127.0.0.1:9");
  runtime::start();
  net::testing::script_exchanges(scripted);
  const std::string unknown(kUnknownOutcome);
  const Case cases[] = {
      {"a rejection on the direct route tries no proxy",
       true,
       "GET",
       "/me",
       {reply(401, R"({"error":"unauthorized"})")},
       1,
       "登录状态已失效，请重新登录。",
       401},
      {"a transport failure moves on to the next route",
       true,
       "GET",
       "/me",
       {failure(ExchangeFault::Connect), reply(200, "{}")},
       2,
       "",
       std::nullopt},
      {"every route unreachable",
       true,
       "POST",
       "/register",
       {failure(ExchangeFault::Connect), failure(ExchangeFault::Connect), failure(ExchangeFault::Connect)},
       3,
       "代理通道连接失败：boom（共尝试 3 条通道均失败）；",
       std::nullopt},
      {"an unknown outcome of a registration stops at once",
       true,
       "POST",
       "/register",
       {failure(ExchangeFault::Request)},
       1,
       unknown + "直连通道在请求阶段失败（无法证明服务端未处理）：boom",
       std::nullopt},
      {"an unknown outcome of a sign-in goes on to the next route",
       true,
       "POST",
       "/login",
       {failure(ExchangeFault::Request), reply(200, "{}")},
       2,
       "",
       std::nullopt},
      {"a body that cannot be read is an unknown outcome",
       true,
       "GET",
       "/me",
       {failure(ExchangeFault::Body), failure(ExchangeFault::Body), failure(ExchangeFault::Body)},
       3,
       "读取响应失败：boom（共尝试 3 条通道均失败）；",
       std::nullopt},
      {"a reply over the limit is final",
       true,
       "GET",
       "/me",
       {failure(ExchangeFault::TooLarge)},
       1,
       std::string(kReplyRefused),
       std::nullopt},
      {"a single route is repeated once",
       false,
       "GET",
       "/me",
       {failure(ExchangeFault::Connect), failure(ExchangeFault::Connect)},
       2,
       "网络通道连接失败：boom；",
       std::nullopt},
      {"a single route answers on its repeat",
       false,
       "POST",
       "/logout",
       {failure(ExchangeFault::Request), reply(200, "null")},
       2,
       "",
       std::nullopt},
      {"a client that cannot be built",
       false,
       "GET",
       "/me",
       {failure(ExchangeFault::Build), failure(ExchangeFault::Build)},
       2,
       "网络初始化失败：boom；",
       std::nullopt},
      {"a success that is not JSON",
       false,
       "POST",
       "/verify-code/request",
       {reply(204, "")},
       1,
       "解析账号服务响应失败：",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lk(script().mu);
      script().outcomes.assign(c.outcomes.begin(), c.outcomes.end());
      script().attempts.clear();
    }
    net::testing::script_routes(c.proxies ? kThreeRoutes : std::vector<varo::Route>{varo::Route{}});
    ApiRequest req;
    req.method = c.method;
    req.path = c.path;
    auto r = runtime::block_on(api_request<nlohmann::ordered_json>(req, decode_value));
    std::lock_guard lk(script().mu);
    EXPECT_EQ(script().attempts.size(), c.attempts);
    if (c.message_prefix.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message;
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().message.starts_with(c.message_prefix)) << r.error().message;
      EXPECT_EQ(r.error().status, c.status);
    }
  }
  net::testing::script_routes(std::nullopt);
  net::testing::script_exchanges({});
}

TEST(AccountEngine, ErrorTable) {
  EXPECT_EQ(error_text(403, "account_disabled"), "该账号已被停用。");
  EXPECT_EQ(error_text(400, "send_disabled"), "验证码发送暂不可用，请稍后再试。");
  EXPECT_EQ(error_text(500, "unknown"), "请求失败（500）：unknown");
  EXPECT_EQ(error_code_of(R"({"error":5})"), "unknown");
  EXPECT_EQ(error_code_of(R"({"error":"x"} trailing)"), "unknown");
  EXPECT_EQ(error_code_of(R"({"error":"user_not_found","more":[1]})"), "user_not_found");
}

// The service address from its two settings: another service only over https with a plain host
// and port, and the private CA only for a service on this machine's loopback.
TEST(AccountEngine, ServiceAddressSettings) {
  struct Case {
    const char* base;
    const char* ca;
    std::string want_base, want_host;
    std::uint16_t want_port;
    bool ca_taken, refused;
  };
  const std::string maker(kDefaultApiBase);
  const Case cases[] = {
      {nullptr, nullptr, maker, "varotoolkit.com", 443, false, false},
      {"", "/tmp/ca.pem", maker, "varotoolkit.com", 443, false, true},
      {"https://127.0.0.1:8443/api/account/", "/tmp/ca.pem", "https://127.0.0.1:8443/api/account", "127.0.0.1", 8443,
       true, false},
      {"https://[::1]:9000/api/account", "/tmp/ca.pem", "https://[::1]:9000/api/account", "::1", 9000, true, false},
      {"https://LocalHost:9000/x", "/tmp/ca.pem", "https://LocalHost:9000/x", "localhost", 9000, true, false},
      {"https://accounts.example.org/api/account", nullptr, "https://accounts.example.org/api/account",
       "accounts.example.org", 443, false, false},
      // A remote service never gets the private CA.
      {"https://accounts.example.org/api/account", "/tmp/ca.pem", "https://accounts.example.org/api/account",
       "accounts.example.org", 443, false, true},
      {"https://127.0.0.1.evil.example/api", "/tmp/ca.pem", "https://127.0.0.1.evil.example/api",
       "127.0.0.1.evil.example", 443, false, true},
      {"http://127.0.0.1:8080/api/account", "/tmp/ca.pem", maker, "varotoolkit.com", 443, false, true},
      {"https://user@127.0.0.1/api/account", nullptr, maker, "varotoolkit.com", 443, false, true},
      {"https://127.0.0.1:99999/api/account", nullptr, maker, "varotoolkit.com", 443, false, true},
      {"https://127.0.0.1:/api/account", nullptr, maker, "varotoolkit.com", 443, false, true},
      {"https://127.0.0.1/api?x=1", nullptr, maker, "varotoolkit.com", 443, false, true},
      {"https:///api/account", nullptr, maker, "varotoolkit.com", 443, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base ? c.base : "(unset)");
    auto a = service_address_from(c.base, c.ca);
    EXPECT_EQ(a.base, c.want_base);
    EXPECT_EQ(a.host, c.want_host);
    EXPECT_EQ(a.port, c.want_port);
    EXPECT_EQ(a.ca_file.has_value(), c.ca_taken);
    EXPECT_EQ(!a.refused.empty(), c.refused) << a.refused;
  }
}

}  // namespace
}  // namespace varo::account

namespace varo::account {
namespace {

// What a code request's reply tells the page: where the code went and how long it holds, only
// when the service says so in a form that can be shown.
TEST(AccountCodeReply, DeliveryAndPeriodOnlyAsTheServiceStatesThem) {
  using oj = nlohmann::ordered_json;
  struct Case {
    const char* reply;
    const char* want;
  } cases[] = {
      {R"({"ok":true})", "null"},
      {"null", "null"},
      {"[1]", "null"},
      {R"({"ok":true,"delivery":"console","code_valid_seconds":900})", R"({"delivery":"console","validMinutes":15})"},
      {R"({"delivery":"console"})", R"({"delivery":"console"})"},
      {R"({"delivery":"mail","code_valid_seconds":1800})", R"({"validMinutes":30})"},
      {R"({"delivery":"Console","code_valid_seconds":"900"})", "null"},
      {R"({"code_valid_seconds":59})", "null"},
      {R"({"code_valid_seconds":90})", R"({"validMinutes":1})"},
      {R"({"code_valid_seconds":86401})", "null"},
      {R"({"code_valid_seconds":-900})", "null"},
      {R"({"code_valid_seconds":900.5})", "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(code_delivery_of(oj::parse(c.reply)).dump(), c.want) << c.reply;
}

}  // namespace
}  // namespace varo::account
