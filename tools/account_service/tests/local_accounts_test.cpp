// The local account service's rules, driven without a socket: codes, registration, sign-in,
// sessions, password reset, the settings snapshot, and what its file keeps.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/testing/temp_dir.hpp"
#include "tools/account_service/local_accounts.hpp"

namespace varo::account_service {
namespace {

using json = nlohmann::json;

struct Service {
  explicit Service(std::optional<std::string> fixed = std::nullopt) {
    Options o;
    o.folder = dir.path();
    o.fixed_code = std::move(fixed);
    o.hash_rounds = 1000;
    o.on_code = [this](std::string_view purpose, std::string_view email, std::string_view code) {
      issued.push_back(std::string(purpose) + " " + std::string(email) + " " + std::string(code));
      last_code = std::string(code);
    };
    accounts.emplace(VARO_MUST(LocalAccounts::open(std::move(o))));
  }
  Reply call(std::string_view method, std::string_view path, const json& body, std::string token = {}) {
    return accounts->handle(method, path, token.empty() ? "" : "Bearer " + token, body.is_null() ? "" : body.dump(),
                            now);
  }
  std::string code_of(const Reply& r) { return json::parse(r.body).value("error", std::string("ok")); }
  // Registers and signs in; the token.
  std::string signed_in(const std::string& email, const std::string& password) {
    EXPECT_EQ(call("POST", "/verify-code/request", {{"email", email}}).status, 200u);
    EXPECT_EQ(call("POST", "/register", {{"email", email}, {"code", last_code}, {"password", password}}).status, 200u);
    auto r = call("POST", "/login", {{"email", email}, {"password", password}});
    EXPECT_EQ(r.status, 200u) << r.body;
    return json::parse(r.body).value("token", "");
  }
  varo::testing::TempDir dir;
  std::optional<LocalAccounts> accounts;
  std::vector<std::string> issued;
  std::string last_code;
  std::int64_t now = 1'800'000'000;
};

// An accepted request says where the code went (there is no mail) and for how long it holds, and
// a code older than that is refused.
TEST(LocalAccounts, ACodeRequestNamesTheConsoleAndThePeriodTheCodeHolds) {
  for (const char* path : {"/verify-code/request", "/password/reset-request"}) {
    Service s;
    const bool reset = std::string_view(path) == "/password/reset-request";
    if (reset) s.signed_in("c@example.com", "long enough");
    s.now += kResendSeconds;
    const auto sent = s.call("POST", path, {{"email", "c@example.com"}});
    ASSERT_EQ(sent.status, 200u) << path << " " << sent.body;
    EXPECT_EQ(json::parse(sent.body),
              json::parse(fmt::format(R"({{"ok":true,"delivery":"console","code_valid_seconds":{}}})", kCodeSeconds)))
        << path;
    s.now += kCodeSeconds + 1;
    const json late = reset ? json{{"email", "c@example.com"}, {"code", s.last_code}, {"password", "another one"}}
                            : json{{"email", "c@example.com"}, {"code", s.last_code}, {"password", "long enough"}};
    EXPECT_EQ(s.code_of(s.call("POST", reset ? "/password/reset" : "/register", late)), "code_invalid") << path;
  }
}

TEST(LocalAccounts, RegistrationAndSignInAnswerAsTheClientExpects) {
  Service s;
  struct Step {
    const char* method;
    const char* path;
    json body;
    unsigned status;
    const char* code;
  };
  // In order: each step sees what the ones before it left.
  const std::vector<Step> steps = {
      {"POST", "/verify-code/request", {{"email", "no-at-sign"}}, 400, "invalid_email"},
      {"POST",
       "/register",
       {{"email", "a@example.com"}, {"code", "123456"}, {"password", "long enough"}},
       400,
       "code_invalid"},
      {"POST", "/verify-code/request", {{"email", "a@example.com"}}, 200, "ok"},
      {"POST", "/verify-code/request", {{"email", "A@example.com"}}, 429, "resend_too_frequent"},
      {"POST", "/register", {{"email", "a@example.com"}, {"code", "x"}, {"password", "short"}}, 400, "password_length"},
      {"POST",
       "/register",
       {{"email", "a@example.com"}, {"code", "000000x"}, {"password", "long enough"}},
       400,
       "code_invalid"},
      {"POST", "/login", {{"email", "a@example.com"}, {"password", "long enough"}}, 401, "invalid_credentials"},
      {"GET", "/me", nullptr, 401, "unauthorized"},
      {"GET", "/nothing-here", nullptr, 404, "not_found"},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(std::string(st.path) + " " + st.body.dump());
    auto r = s.call(st.method, st.path, st.body);
    EXPECT_EQ(r.status, st.status) << r.body;
    EXPECT_EQ(s.code_of(r), st.code);
  }
  ASSERT_EQ(s.issued.size(), 1u);
  auto reg = s.call("POST", "/register",
                    {{"email", " a@example.com "}, {"code", " " + s.last_code + " "}, {"password", "long enough"}});
  EXPECT_EQ(reg.status, 200u) << reg.body;
  // A code is spent by its use.
  EXPECT_EQ(s.code_of(s.call("POST", "/register",
                             {{"email", "b@example.com"}, {"code", s.last_code}, {"password", "long enough"}})),
            "code_invalid");
  s.now += kResendSeconds;
  EXPECT_EQ(s.code_of(s.call("POST", "/verify-code/request", {{"email", "A@Example.com"}})), "email_exists");

  auto login = s.call("POST", "/login", {{"email", "A@EXAMPLE.com"}, {"password", "long enough"}});
  ASSERT_EQ(login.status, 200u) << login.body;
  auto lj = json::parse(login.body);
  const auto token = lj["token"].get<std::string>();
  EXPECT_EQ(lj["user_id"], 1);
  EXPECT_EQ(lj["expires_at"], s.now + kSessionSeconds);
  auto me = s.call("GET", "/me", nullptr, token);
  ASSERT_EQ(me.status, 200u);
  EXPECT_EQ(json::parse(me.body), (json{{"user_id", 1},
                                        {"email", "a@example.com"},
                                        {"membership_level", "free"},
                                        {"membership_expires_at", 0},
                                        {"avatar", ""}}));
  EXPECT_EQ(s.code_of(s.call("POST", "/login", {{"email", "nobody@example.com"}, {"password", "long enough"}})),
            "invalid_credentials");
  // The session ends at its expiry.
  s.now += kSessionSeconds;
  EXPECT_EQ(s.call("GET", "/me", nullptr, token).status, 401u);
}

TEST(LocalAccounts, WrongCodesExhaustTheCode) {
  Service s;
  ASSERT_EQ(s.call("POST", "/verify-code/request", {{"email", "a@example.com"}}).status, 200u);
  const json wrong = {{"email", "a@example.com"}, {"code", "wrong"}, {"password", "long enough"}};
  for (int i = 1; i < kCodeTries; ++i) EXPECT_EQ(s.code_of(s.call("POST", "/register", wrong)), "code_invalid");
  EXPECT_EQ(s.code_of(s.call("POST", "/register", wrong)), "code_exhausted");
  // The right code no longer works either: a new one has to be asked for.
  EXPECT_EQ(s.code_of(s.call("POST", "/register",
                             {{"email", "a@example.com"}, {"code", s.last_code}, {"password", "long enough"}})),
            "code_invalid");
  s.now += kCodeSeconds + 1;
  ASSERT_EQ(s.call("POST", "/verify-code/request", {{"email", "a@example.com"}}).status, 200u);
  s.now += kCodeSeconds + 1;
  EXPECT_EQ(s.code_of(s.call("POST", "/register",
                             {{"email", "a@example.com"}, {"code", s.last_code}, {"password", "long enough"}})),
            "code_invalid");
}

TEST(LocalAccounts, AFixedCodeIsTheOneIssued) {
  Service s(std::string("246810"));
  ASSERT_EQ(s.call("POST", "/verify-code/request", {{"email", "a@example.com"}}).status, 200u);
  EXPECT_EQ(s.issued, std::vector<std::string>{"register a@example.com 246810"});
  EXPECT_EQ(
      s.call("POST", "/register", {{"email", "a@example.com"}, {"code", "246810"}, {"password", "long enough"}}).status,
      200u);
}

TEST(LocalAccounts, ResetEndsEverySessionAndOnlyTheNewPasswordSignsIn) {
  Service s;
  const auto token = s.signed_in("a@example.com", "first password");
  const auto other = s.signed_in("b@example.com", "other password");
  s.now += kResendSeconds;
  EXPECT_EQ(s.code_of(s.call("POST", "/password/reset-request", {{"email", "c@example.com"}})), "user_not_found");
  ASSERT_EQ(s.call("POST", "/password/reset-request", {{"email", "a@example.com"}}).status, 200u);
  EXPECT_TRUE(s.issued.back().starts_with("reset a@example.com "));
  // A registration code is no reset code.
  EXPECT_EQ(s.code_of(s.call("POST", "/password/reset",
                             {{"email", "a@example.com"}, {"code", "nope"}, {"password", "second password"}})),
            "code_invalid");
  ASSERT_EQ(s.call("POST", "/password/reset",
                   {{"email", "a@example.com"}, {"code", s.last_code}, {"password", "second password"}})
                .status,
            200u);
  EXPECT_EQ(s.call("GET", "/me", nullptr, token).status, 401u);
  EXPECT_EQ(s.call("GET", "/me", nullptr, other).status, 200u);
  EXPECT_EQ(s.code_of(s.call("POST", "/login", {{"email", "a@example.com"}, {"password", "first password"}})),
            "invalid_credentials");
  EXPECT_EQ(s.call("POST", "/login", {{"email", "a@example.com"}, {"password", "second password"}}).status, 200u);
}

TEST(LocalAccounts, AvatarLogoutAndSettings) {
  Service s;
  const auto token = s.signed_in("a@example.com", "long enough");
  EXPECT_EQ(s.code_of(s.call("POST", "/avatar", {{"avatar", "https://elsewhere.example/a.png"}}, token)),
            "invalid_avatar");
  EXPECT_EQ(
      s.code_of(s.call("POST", "/avatar", {{"avatar", "data:image/png;base64," + std::string(65536, 'A')}}, token)),
      "invalid_avatar");
  ASSERT_EQ(s.call("POST", "/avatar", {{"avatar", "data:image/webp;base64,AAAA"}}, token).status, 200u);
  EXPECT_EQ(json::parse(s.call("GET", "/me", nullptr, token).body)["avatar"], "data:image/webp;base64,AAAA");

  EXPECT_EQ(json::parse(s.call("GET", "/settings", nullptr, token).body), (json{{"revision", 0}}));
  auto put = s.call("PUT", "/settings", {{"base_revision", 0}, {"payload", "one"}}, token);
  ASSERT_EQ(put.status, 200u) << put.body;
  EXPECT_EQ(json::parse(put.body), (json{{"revision", 1}}));
  auto stale = s.call("PUT", "/settings", {{"base_revision", 0}, {"payload", "two"}}, token);
  EXPECT_EQ(stale.status, 409u);
  EXPECT_EQ(json::parse(stale.body)["payload"], "one");
  EXPECT_EQ(s.code_of(s.call("PUT", "/settings",
                             {{"base_revision", 1}, {"payload", std::string(kMaxSettingsBytes + 1, 'x')}}, token)),
            "settings_too_large");
  EXPECT_EQ(json::parse(s.call("GET", "/settings", nullptr, token).body)["payload"], "one");

  ASSERT_EQ(s.call("POST", "/logout", json::object(), token).status, 200u);
  EXPECT_EQ(s.call("GET", "/me", nullptr, token).status, 401u);
  EXPECT_EQ(s.call("POST", "/logout", json::object(), token).status, 401u);
}

TEST(LocalAccounts, TheFileKeepsAccountsAcrossStartsButNoPasswordOrToken) {
  std::string token;
  varo::testing::TempDir keep;
  {
    Service s;
    token = s.signed_in("a@example.com", "my secret words");
    std::filesystem::copy(s.dir.path() / kFileName, keep.path() / kFileName);
  }
  const auto text = varo::testing::read_file(keep.path() / kFileName);
  EXPECT_EQ(text.find("my secret words"), std::string::npos);
  EXPECT_EQ(text.find(token), std::string::npos);

  Options o;
  o.folder = keep.path();
  o.hash_rounds = 1000;
  auto again = LocalAccounts::open(o);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->handle("GET", "/me", "Bearer " + token, "", 1'800'000'100).status, 200u);
  EXPECT_EQ(
      again->handle("POST", "/login", "", R"({"email":"a@example.com","password":"my secret words"})", 1'800'000'100)
          .status,
      200u);

  // A file that is not the service's own is left alone and the service does not start over it.
  varo::testing::write_file(keep.path() / kFileName, "{not json");
  EXPECT_FALSE(LocalAccounts::open(o));
  EXPECT_EQ(varo::testing::read_file(keep.path() / kFileName), "{not json");
}

}  // namespace
}  // namespace varo::account_service
