// The account commands against the fake account service on loopback, in a network namespace of
// this test program's own.
#include <poll.h>
#include <unistd.h>

#include <sys/stat.h>
#include <cstdio>

#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "account/api_client.hpp"
#include "account/cloud_sync.hpp"
#include "account/profile.hpp"
#include "account/session_store.hpp"
#include "account/settings_sync.hpp"
#include "account/tests/store_support.hpp"
#include "core/applog.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "core/testing/temp_dir.hpp"
#include "core/text.hpp"
#include "net/exchange.hpp"
#include "net/proxy.hpp"
#include "tools/fakeworld/fixture.hpp"

namespace varo::account {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Runs during static initialisation, before gtest starts a test, so the process has left the
// host's network before a test opens a socket. SetUp stops a test when this is false.
const bool g_isolated = fakeworld::enter_private_network();
[[maybe_unused]] const bool g_quick_exit = fakeworld::quick_exit_after_tests();

// Has to equal the token in the login fixture: tests compare it with the Authorization header and
// search files and logs for it.
constexpr const char* kToken = "tok-Fixture-7d3e9a51c2";

// Blocks the calling thread until the task is done. It is called for each task, also from the
// std::async thread further down, so runtime::start has to accept repeated and concurrent calls.
template <class T>
T run(runtime::Task<T> task) {
  runtime::start();
  return runtime::block_on(std::move(task));
}

// Percent-encodes a value for the query of a control request. A JSON body may hold & or =, which
// would otherwise split it into further parameters. A double quote becomes %22, and a character of
// three UTF-8 bytes becomes three escapes.
std::string encode(std::string_view s) {
  std::string out;
  // The unsigned type matters twice: std::isalnum is undefined for negative values, and the hex
  // format would print a sign for bytes of 0x80 and above.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '/') out.push_back(static_cast<char>(c));
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string main_log() {
  // Log lines pass through a queue, so it is flushed, waiting up to two seconds, before the file
  // is read. Without this a line just logged could be absent from the count.
  applog::flush_writer(applog::Queue::File, std::chrono::milliseconds(2000));
  auto dir = applog::writer_logs_dir();
  return dir ? varo::testing::read_file(*dir / applog::kMainFile) : std::string();
}

// Counts matches that do not overlap, since the search resumes after the whole needle. The needle
// must not be empty: the step would be zero and the loop would not end.
std::size_t count(const std::string& hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
  return n;
}

// Whether any file under `root` holds `needle`.
bool any_file_holds(const fs::path& root, std::string_view needle) {
  // A root that cannot be opened sets ec and counts as holding nothing, so the result is false
  // instead of an exception.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file() && varo::testing::read_file(it->path()).find(needle) != std::string::npos) return true;
  return false;
}

// One more fake world on another loopback address, serving the same fixtures with the same
// certificate.
class ExtraWorld {
 public:
  // Starts the server process and waits until it reports its ports, so a constructed object can be
  // used at once. Failures are thrown, because gtest's ASSERT macros cannot return from a
  // constructor.
  ExtraWorld(const std::string& address, std::uint16_t https_port, const fs::path& cert_dir) {
    process::Spec spec;
    spec.program = FAKEWORLD_BIN;
    spec.args = {"--fixtures",   ACCOUNT_FIXTURES,
                 "--bind",       address,
                 "--https-port", std::to_string(https_port),
                 "--cert",       (cert_dir / "server.pem").string(),
                 "--key",        (cert_dir / "server.key").string()};
    spec.pipe_stdin = false;
    auto child = process::spawn(spec);
    if (!child) throw std::runtime_error(child.error());
    child_ = std::move(*child);
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      // Waits in steps of 100 ms so that the ten-second deadline is still checked while the child
      // is silent.
      pollfd p{child_.stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      // Reads one byte at a time and stops at the newline, leaving later output in the pipe. End
      // of file or a read error also ends the loop, and the line is then judged by what has
      // arrived.
      if (::read(child_.stdout_fd(), &c, 1) != 1 || c == '\n') break;
      line.push_back(c);
    }
    unsigned h = 0, s = 0;
    // Both numbers must be found: "fakeworld http=8080 https=8443" gives 2. An empty line, as
    // after a child that exits at once, gives less and throws with the text that was read.
    if (std::sscanf(line.c_str(), "fakeworld http=%u https=%u", &h, &s) != 2)
      throw std::runtime_error("fakeworld: " + line);
    http_ = static_cast<std::uint16_t>(h);
    address_ = address;
  }
  ~ExtraWorld() { stop(); }
  // The checks on pid and running state let the destructor call this again after a test has
  // already stopped the world.
  void stop() {
    if (child_.pid() > 0 && child_.running()) child_.kill();
  }
  // Requests this world answered.
  std::size_t requests() {
    // Control requests go to the plain port on this world's own address.
    process::Spec curl;
    curl.program = "curl";
    // The five-second limit of curl lies inside the ten seconds allowed to the process, so curl
    // normally gives up by itself first.
    curl.args = {"-s", "--max-time", "5", fmt::format("http://{}:{}/_fw/requests", address_, http_)};
    auto r = process::run(curl, std::chrono::seconds(10));
    if (!r) return 0;
    // Parsing without exceptions turns a bad reply into a discarded value, which is not an array.
    // A result of 0 can therefore mean no requests or no usable answer, for instance from a
    // stopped world.
    auto j = json::parse(r->out, nullptr, false);
    return j.is_array() ? j.size() : 0;
  }

 private:
  process::Child child_;
  // Plain HTTP port from the startup line, used for control requests; the tested traffic goes to
  // the HTTPS port.
  std::uint16_t http_ = 0;
  std::string address_;
};

// Gives each test a world of its own, an empty session store and the environment that leads the
// client to that world. Tests set rules through fault or error_reply, run a client call, then look
// at the recorded requests. Members are destroyed in reverse order, so the environment overrides
// end before the world and the store do.
class AccountService : public ::testing::Test {
 protected:
  // The world comes first because the host map needs its port and the CA override its certificate
  // file. The resets come last and drop proxy state and probed addresses that an earlier test in
  // this process may have left.
  void SetUp() override {
    // A failed ASSERT here makes gtest skip the test body, so no account call is made outside the
    // private network.
    ASSERT_TRUE(g_isolated) << "needs root for a private network namespace";
    world_ = std::make_unique<fakeworld::World>(ACCOUNT_FIXTURES, std::vector<std::string>{"varotoolkit.com"});
    map_ = std::make_unique<varo::testing::ScopedEnv>(
        "VARO_TEST_HOST_MAP", fmt::format("varotoolkit.com=127.0.0.1:{}", world_->https_port()).c_str());
    ca_ = std::make_unique<varo::testing::ScopedEnv>("VARO_TEST_CA_FILE", world_->ca_file().c_str());
    ::unsetenv("VARO_TEST_RESOLVE");
    net::testing::reset_proxy_state();
    testing::reset_address_cache();
  }
  void TearDown() override { ::unsetenv("VARO_TEST_RESOLVE"); }

  // A fault rule for one API path ("/login"), with the parameters as given.
  void fault(const std::string& path, const std::string& params) {
    // The path is encoded but params go in as they are, so a caller can join several with & and
    // has to encode the values itself. fault("/login", "fw_reset=1") asks for
    // path=/api/account/login&fw_reset=1.
    world_->control(fmt::format("/_fw/set?path={}&{}", encode("/api/account" + path), params));
  }
  void error_reply(const std::string& path, int status, const std::string& body) {
    fault(path, fmt::format("fw_status={}&fw_body={}&fw_type=application/json", status, encode(body)));
  }
  json requests(const std::string& path) {
    json out = json::array();
    // Compares the whole path, so a request to /password/reset is not found by asking for /reset.
    // Entries keep the order in which the world lists them.
    for (auto& r : world_->control("/_fw/requests"))
      if (r["path"] == "/api/account" + path) out.push_back(r);
    return out;
  }
  // The ASSERT leaves this helper, not the calling test, which runs on after a failed sign-in with
  // the failure recorded.
  void sign_in() {
    auto st = run(login("player@example.com", "correct horse"));
    ASSERT_TRUE(st) << st.error();
  }

  // Declared first and so destroyed last: the store's folder outlives the world and the overrides.
  test::FreshStore store_;
  std::unique_ptr<fakeworld::World> world_;
  std::unique_ptr<varo::testing::ScopedEnv> map_, ca_;
};

TEST_F(AccountService, SignInStoresTheSessionSealedAndSendsOnlyTheFourHeaders) {
  // One login makes two requests: POST /login for the token, then /me with that token. The second
  // one is what sets sessionVerified.
  auto st = run(login("  Player@Example.com ", "  pass word "));
  ASSERT_TRUE(st) << st.error();
  EXPECT_TRUE(st->signedIn);
  EXPECT_TRUE(st->sessionVerified);
  EXPECT_EQ(st->userId, 4242);

  auto logins = requests("/login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0]["method"], "POST");
  // The email loses its outer spaces but keeps its case. The password goes out unchanged, since
  // spaces can be part of it.
  EXPECT_EQ(logins[0]["body"], R"({"email":"Player@Example.com","password":"  pass word "})");
  auto me = requests("/me");
  ASSERT_EQ(me.size(), 1u);
  std::set<std::string> names;
  for (auto& [k, v] : me[0]["headers"].items()) names.insert(text::ascii_lower(k));
  // Comparing the whole set also catches headers an HTTP library adds by itself, such as
  // User-Agent or Accept. Names are lowered first because their case has no meaning in HTTP.
  EXPECT_EQ(names, (std::set<std::string>{"host", "authorization", "x-client-version", "x-client-os"}));
  EXPECT_EQ(me[0]["headers"]["Authorization"], std::string("Bearer ") + kToken);
  // This literal has to be changed together with the version the client sends.
  EXPECT_EQ(me[0]["headers"]["X-Client-Version"], "0.3.43");
  EXPECT_TRUE(me[0]["headers"]["X-Client-Os"].get<std::string>().starts_with("linux"));
  EXPECT_EQ(me[0]["target"], "/api/account/me");

  auto snap = session_snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->email, "Player@Example.com");
  EXPECT_EQ(stored_email(), "Player@Example.com");
  EXPECT_EQ(test::mode_of(store_.file()), 0600u);
  EXPECT_EQ(test::mode_of(store_.app_dir()), 0700u);
  // Searches the whole temporary folder, not just the session file, so a plain token left in a
  // temporary file would be found too.
  EXPECT_FALSE(any_file_holds(store_.dir.path(), kToken));
  EXPECT_FALSE(any_file_holds(*applog::writer_logs_dir(), kToken));
  EXPECT_FALSE(any_file_holds(*applog::writer_logs_dir(), "pass word"));
}

TEST_F(AccountService, ErrorRepliesGiveTheirTexts) {
  struct Case {
    int status;
    std::string body;
    std::string text;
  };
  // A known code gives its own text and further members such as detail are ignored. Codes are
  // matched with their case, so Email_Exists falls through to the general text with status and
  // code. A body without a readable code, here HTML or nothing, gives "unknown".
  const Case cases[] = {
      {409, R"({"error":"email_exists"})", "该邮箱已注册，请直接登录。"},
      {400, R"({"error":"code_invalid","detail":1})", "验证码不正确或已过期。"},
      {400, R"({"error":"password_length"})", "密码长度不符合要求（8–128 位）。"},
      {429, R"({"error":"rate_limited"})", "操作过于频繁，请稍后再试。"},
      {400, R"({"error":"Email_Exists"})", "请求失败（400）：Email_Exists"},
      {500, "<html><body>oops</body></html>", "请求失败（500）：unknown"},
      {302, "", "请求失败（302）：unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Clearing drops the rules and the recorded requests of the previous row; without it the count
    // of one request below would grow from row to row.
    world_->control("/_fw/clear");
    error_reply("/register", c.status, c.body);
    auto r = run(register_account("a@b.cd", "123456", "password1"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
    EXPECT_EQ(requests("/register").size(), 1u);  // an answer is never repeated, a redirect never followed
  }
}

TEST_F(AccountService, BrokenConnectionAfterTheRequestIsRepeatedOnlyWhereItIsSafe) {
  // The connection breaks after the request was sent, so the service may have created the account.
  // The call is made once and its error starts with the marker for an unknown outcome.
  fault("/register", "fw_reset=1");
  auto reg = run(register_account("a@b.cd", "123456", "password1"));
  ASSERT_FALSE(reg);
  EXPECT_TRUE(
      reg.error().starts_with(std::string(kUnknownOutcome) + "网络通道在请求阶段失败（无法证明服务端未处理）："))
      << reg.error();
  EXPECT_EQ(requests("/register").size(), 1u);

  fault("/login", "fw_reset=1");
  auto in = run(login("a@b.cd", "password1"));
  ASSERT_FALSE(in);
  EXPECT_TRUE(in.error().starts_with("网络通道在请求阶段失败")) << in.error();
  // Login is tried once and repeated once. Its error lacks the unknown-outcome marker, and no
  // session is stored.
  EXPECT_EQ(requests("/login").size(), 2u);
  EXPECT_FALSE(session_snapshot());

  // The session is stored directly because the reset rule on /login is still in force, and
  // account_state needs a session before it asks /me.
  ASSERT_TRUE(store_session(kToken, 4242, 4102444800, "a@b.cd").has_value());
  fault("/me", "fw_reset=1");
  auto st = run(account_state());
  ASSERT_FALSE(st);
  EXPECT_EQ(requests("/me").size(), 2u);
  EXPECT_TRUE(session_snapshot());  // no answer: the session stays
  // Two attempts on /me should leave two lines; the lower bound tolerates further ones in the same
  // log.
  EXPECT_GE(count(main_log(), "账号请求 /me 结果未知，停止自动重试："), 2u);
}

TEST_F(AccountService, RejectedSessionIsClearedWithOneWarnLineWithoutTheToken) {
  sign_in();
  // Set after sign_in, because signing in asks /me as well and would meet the 401 itself.
  error_reply("/me", 401, R"({"error":"unauthorized"})");
  // Counted beforehand, so the check below sees just the line of this rejection, whatever the log
  // already holds.
  const auto before = count(main_log(), "服务端拒绝登录会话（HTTP 401），已清除本地凭证");
  // A 401 is an answer and not a failure of the call: the result is a value, the signed-out state,
  // and the stored file is removed.
  auto st = run(account_state());
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(*st, signed_out_state());
  EXPECT_FALSE(session_snapshot());
  EXPECT_FALSE(fs::exists(store_.file()));
  EXPECT_EQ(count(main_log(), "服务端拒绝登录会话（HTTP 401），已清除本地凭证"), before + 1);
  EXPECT_FALSE(any_file_holds(*applog::writer_logs_dir(), kToken));
}

TEST_F(AccountService, RejectionOfAnOlderTokenKeepsANewerSignIn) {
  ASSERT_TRUE(store_session("tok-old", 1, 4102444800, "a@b.cd").has_value());
  // The check of the old token is under way when a new sign-in lands: its 401 must clear nothing.
  error_reply("/me", 401, R"({"error":"unauthorized"})");
  // Works together with the rule before it: /me answers 401, but 400 ms late.
  fault("/me", "fw_delay_ms=400");
  auto checking = std::async(std::launch::async, [] { return run(account_state()); });
  // The order depends on these times. The check must have sent tok-old within 100 ms, and tok-new
  // must be stored before the 401 arrives at about 400 ms. Were the new session stored before the
  // check read the old one, the 401 would concern tok-new.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(store_session("tok-new", 2, 4102444800, "b@b.cd").has_value());
  auto st = checking.get();
  ASSERT_TRUE(st) << st.error();
  EXPECT_TRUE(st->signedIn);
  // The result describes the newer session, user 2. It is unverified because the service has
  // judged just the old token.
  EXPECT_EQ(st->userId, 2);
  EXPECT_FALSE(st->sessionVerified);
  ASSERT_TRUE(session_snapshot());
  EXPECT_EQ(session_snapshot()->token, "tok-new");
}

TEST_F(AccountService, SignOutRemovesTheSessionEvenWhenTheServiceIsDown) {
  sign_in();
  // Stopped after the sign-in, which still needs the service. Logout then cannot reach it, yet has
  // to remove the local session and report success.
  world_->stop();
  EXPECT_TRUE(run(logout()).has_value());
  EXPECT_FALSE(fs::exists(store_.file()));
  EXPECT_EQ(stored_email(), "");
  EXPECT_TRUE(run(logout()).has_value());  // nothing stored: nothing sent
}

TEST_F(AccountService, UnusableRepliesAreRefusedAndStoreNothing) {
  struct Case {
    const char* path;
    std::string params;
    std::string prefix;
  };
  // The first four rows are a missing expiry, an id given as a string, an empty body and a blank
  // token. The last two send 71680 bytes, 70 KiB, once sized and once chunked. A chunked reply
  // announces no total length, so the limit must hold while the bytes arrive.
  const Case cases[] = {
      {"/login", "fw_body=" + encode(R"({"token":"t","user_id":1})"), "解析账号服务响应失败："},
      {"/login", "fw_body=" + encode(R"({"token":"t","user_id":"1","expires_at":2})"), "解析账号服务响应失败："},
      {"/login", "fw_body=", "解析账号服务响应失败："},
      {"/login", "fw_body=" + encode(R"({"token":" ","user_id":1,"expires_at":4102444800})"), "解析账号服务响应失败："},
      {"/login", "fw_size=71680", std::string(kReplyRefused)},
      {"/login", "fw_chunked_size=71680", std::string(kReplyRefused)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    world_->control("/_fw/clear");
    fault(c.path, c.params);
    auto r = run(login("a@b.cd", "password1"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.prefix)) << r.error();
    // A reply that arrived but cannot be used is not asked for again, unlike the broken connection
    // in the test above, where login makes a second attempt.
    EXPECT_EQ(requests(c.path).size(), 1u);
    EXPECT_FALSE(session_snapshot());
  }
  // A profile with a wrong type fails the check and keeps the session.
  world_->control("/_fw/clear");
  // Needs the plain fixtures back, hence the clear before it. The bad profile is set afterwards,
  // as signing in asks /me too.
  sign_in();
  fault("/me",
        "fw_body=" +
            encode(R"({"user_id":"4242","email":"a@b.cd","membership_level":"free","membership_expires_at":0})"));
  auto st = run(account_state());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().starts_with("解析账号服务响应失败：")) << st.error();
  EXPECT_TRUE(session_snapshot());
}

TEST_F(AccountService, EmailAndPasswordAreCheckedBeforeAnythingIsSent) {
  // The ideographic space U+3000 counts as blank along with space and tab. Both fields are empty
  // here, so the message also shows that the email is checked before the password.
  EXPECT_EQ(run(login(" \t\u3000", "")).error(), "请填写邮箱。");
  EXPECT_EQ(run(login("a@b.cd", "")).error(), "请填写密码。");
  EXPECT_EQ(run(request_code("  ")).error(), "请填写邮箱。");
  EXPECT_EQ(run(password_reset("\u3000", "1", "p")).error(), "请填写邮箱。");
  // Looks at the full request list and not at one path, so a request to an unexpected endpoint
  // would be noticed as well.
  EXPECT_EQ(world_->control("/_fw/requests").size(), 0u);
  EXPECT_EQ(run(set_avatar("data:")).error(), "尚未登录。");
  sign_in();
  // The limit is inclusive: one byte more is refused before sending, while exactly kMaxAvatarBytes
  // is accepted below. The single /avatar request at the end belongs to the accepted one.
  EXPECT_EQ(run(set_avatar(std::string(kMaxAvatarBytes + 1, 'x'))).error(), "头像文件过大，请换一张更小的图片。");
  EXPECT_EQ(requests("/avatar").size(), 0u);
  auto up = run(set_avatar(std::string(kMaxAvatarBytes, 'x')));
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(requests("/avatar").size(), 1u);
}

TEST_F(AccountService, PasswordResetSignsOutOnlyItsOwnAccount) {
  sign_in();
  // Resetting the password of another address leaves the current session alone. The code is sent
  // without its outer spaces, as the body below shows.
  ASSERT_TRUE(run(password_reset("other@example.com", " 123456 ", "newpass12")).has_value());
  EXPECT_TRUE(session_snapshot());
  auto resets = requests("/password/reset");
  ASSERT_EQ(resets.size(), 1u);
  EXPECT_EQ(resets[0]["body"], R"({"code":"123456","email":"other@example.com","password":"newpass12"})");
  // The address is compared with the stored one without outer spaces and ASCII case, so this
  // counts as the signed-in account and ends its session.
  ASSERT_TRUE(run(password_reset(" PLAYER@example.com ", "123456", "newpass12")).has_value());
  EXPECT_FALSE(session_snapshot());
}

TEST_F(AccountService, ReachableAddressesArePinnedInTheOrderTheyAnswered) {
  // The extra worlds can share this port because each one binds a different loopback address.
  const auto port = world_->https_port();
  ExtraWorld a("127.0.0.2", port, world_->cert_dir());
  ExtraWorld b("127.0.0.3", port, world_->cert_dir());
  // Of the four entries, two have a listening world, one has nobody listening and the last repeats
  // the first. The probe must merge the repeat and drop the dead one, which leaves two.
  varo::testing::ScopedEnv resolve(
      "VARO_TEST_RESOLVE",
      fmt::format("varotoolkit.com=127.0.0.2:{0},127.0.0.3:{0},127.0.0.4:{0},127.0.0.2:{0}", port).c_str());
  // The counter is not reset in between, so the test compares differences: one probe for the whole
  // test gives probes + 1.
  const auto probes = testing::probe_runs();
  auto reached = run(resolve_api_addresses("varotoolkit.com", 443));
  ASSERT_EQ(reached.size(), 2u);
  EXPECT_EQ(testing::probe_runs(), probes + 1);
  // Either world may answer the probe first, so the roles are taken from the result instead of
  // being fixed.
  ExtraWorld& first = reached[0].address().to_string() == "127.0.0.2" ? a : b;
  ExtraWorld& second = &first == &a ? b : a;
  const std::string first_text = address_text(reached[0]);

  auto answer = run(request_code("a@b.cd"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());  // the maker's service says nothing of the code
  // The count of one also shows that the probe itself left no request in this world's list.
  EXPECT_EQ(first.requests(), 1u);
  EXPECT_EQ(second.requests(), 0u);
  EXPECT_EQ(requests("/verify-code/request").size(), 0u);  // the system's resolution is not used

  // The first address goes away after the probe: the next one on the same route answers, and the
  // cached list spares a second probe.
  first.stop();
  // The connection to the stopped world fails before a request is sent, so going on to the next
  // address cannot make the service handle it twice.
  ASSERT_TRUE(run(request_code("a@b.cd")).has_value());
  EXPECT_EQ(second.requests(), 1u);
  EXPECT_EQ(testing::probe_runs(), probes + 1);
  EXPECT_EQ(count(main_log(),
                  fmt::format("账号通道 网络 在 {} 上连接失败，换下一个可达地址：网络通道连接失败：", first_text)),
            1u);
}

TEST_F(AccountService, OneResolvedAddressIsNotProbed) {
  // Two entries with different ports on the same address count as one address. With no choice to
  // make there is no probe, and the empty result leaves the connection to the system's resolution.
  varo::testing::ScopedEnv resolve("VARO_TEST_RESOLVE", "varotoolkit.com=127.0.0.5:1,127.0.0.5:2");
  const auto probes = testing::probe_runs();
  EXPECT_TRUE(run(resolve_api_addresses("varotoolkit.com", 443)).empty());
  EXPECT_EQ(testing::probe_runs(), probes);
  ASSERT_TRUE(run(request_code("a@b.cd")).has_value());  // system resolution: the host map
  EXPECT_EQ(requests("/verify-code/request").size(), 1u);
}

TEST_F(AccountService, OneExchangeSaysExactlyWhatItSendsAndNamesItsFailure) {
  net::Exchange ex;
  ex.method = "PUT";
  ex.url = "https://varotoolkit.com/_fw/echo";
  ex.headers = {{"Content-Type", "application/json"}, {"X-One", "1"}};
  ex.body = R"({"a":1})";
  auto echo = run(net::exchange(ex));
  ASSERT_TRUE(echo) << echo.error().text;
  auto seen = json::parse(echo->body);
  EXPECT_EQ(seen["method"], "PUT");
  EXPECT_EQ(seen["body"], R"({"a":1})");
  std::set<std::string> names;
  for (auto& [k, v] : seen["headers"].items()) names.insert(text::ascii_lower(k));
  // Content-Length follows from the body; apart from Host, the rest was given by the caller.
  EXPECT_EQ(names, (std::set<std::string>{"host", "content-type", "content-length", "x-one"}));

  // A redirect is the answer, never followed.
  world_->control(fmt::format("/_fw/set?path={}&fw_status=302&fw_body=", encode("/moved")));
  net::Exchange moved;
  moved.url = "https://varotoolkit.com/moved";
  auto r = run(net::exchange(moved));
  // A 302 comes back as a value with its status. An error is kept for exchanges that got no usable
  // answer.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);

  // Nothing listening: a connection failure, not a request that may have been processed.
  net::Exchange dead;
  dead.url = "https://varotoolkit.com/x";
  // The pin sends the connection for the host's port 443 to a local port where nobody listens,
  // overriding the host map set by the fixture.
  dead.pin = fmt::format("varotoolkit.com:443:127.0.0.1:{}", fakeworld::dead_port());
  auto d = run(net::exchange(dead));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().fault, net::ExchangeFault::Connect);
}

TEST(AccountLabels, OsLabelFromOsRelease) {
  struct Case {
    const char* text;
    const char* label;
  };
  // Has to outlive the table, which keeps a pointer into it. The 64-character id is not accepted,
  // and its version is then dropped too, so the label is plain "linux".
  const std::string long_id = "ID=" + std::string(64, 'x') + "\nVERSION_ID=12\n";
  // Quotes around a value and spaces around an id are removed. A file without an ID line gives
  // plain "linux", and NAME is not used in its place.
  const Case cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\nVERSION_ID=\"12\"\n", "linux debian/12"},
      {"ID= arch \n", "linux arch"},
      {"NAME=x\n", "linux"},
      {long_id.c_str(), "linux"},
  };
  for (const auto& c : cases) EXPECT_EQ(os_label_from(c.text), c.label) << c.text;
}

// ---- settings sync and the cloud snapshot store -------------------------------------------------

class SyncService : public AccountService {
 protected:
  // The base SetUp has to run first, since the helpers here talk to its world. APPDATA then points
  // at the folder of machine A, and a test changes it to act as the second machine.
  void SetUp() override {
    AccountService::SetUp();
    roaming_env_ = std::make_unique<varo::testing::ScopedEnv>("APPDATA", machine_a_.path().c_str());
  }
  fs::path roaming(const varo::testing::TempDir& m) const { return m.path() / "com.varotoolkit.desktop"; }
  void put(const varo::testing::TempDir& m, const std::string& name, const std::string& text) const {
    fs::create_directories(roaming(m));
    varo::testing::write_file(roaming(m) / name, text);
  }
  // Makes the world keep what is PUT to this path and return it later, so a push can be followed
  // by a real pull.
  void store_path(const std::string& path) {
    world_->control(fmt::format("/_fw/set?path={}&fw_store=1", encode(path)));
  }
  // Takes the full path, unlike fault, because the snapshot store lies outside /api/account. Body
  // and type are both encoded here.
  void rule(const std::string& path, int status, const std::string& body, const std::string& type) {
    world_->control(fmt::format("/_fw/set?path={}&fw_status={}&fw_body={}&fw_type={}", encode(path), status,
                                encode(body), encode(type)));
  }
  json requests_at(const std::string& path) {
    json out = json::array();
    for (auto& r : world_->control("/_fw/requests"))
      if (r["path"] == path) out.push_back(r);
    return out;
  }
  // The first three values are secrets that must not reach the logs; the theme is an ordinary
  // setting and is left out of that search.
  static std::map<std::string, std::string> keys() {
    return {{"varotoolkit_api_key", "KEY-api-5f1e"},
            {"varotoolkit_trn_api_key", "KEY-trn-88aa"},
            {"varotoolkit_tavily_api_key", "KEY-tav-0c3d"},
            {"varotoolkit_theme", "dark"}};
  }

  varo::testing::TempDir machine_a_, machine_b_;
  // Declared after the two folders, so the override is undone before they are removed.
  std::unique_ptr<varo::testing::ScopedEnv> roaming_env_;
};

TEST_F(SyncService, PushCarriesNoMachinePathsAndAnotherMachineKeepsItsOwn) {
  sign_in();
  store_path("/api/account/settings");
  put(machine_a_, "recorder.json", R"({"saveDir":"/home/a/videos","fps":60})");
  // The watchdog state lies in the app folder, not the roaming one, and travels as the local key
  // sync.watchdogEnabled instead of as a file.
  varo::testing::write_file(store_.app_dir() / "watchdog-state.json", R"({"enabled":false})");
  auto up = run(settings_sync::push(keys(), 0, "player@example.com"));
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(up->revision, 1);
  EXPECT_FALSE(up->conflict);
  auto puts = requests_at("/api/account/settings");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0]["method"], "PUT");
  EXPECT_TRUE(puts[0]["tls"].get<bool>());
  EXPECT_EQ(puts[0]["headers"]["Authorization"], std::string("Bearer ") + kToken);
  auto body = json::parse(puts[0]["body"].get<std::string>());
  // JSON is nested here: the body holds the payload as a string, and each file inside the payload
  // is again a string, so every level is parsed or compared by itself.
  auto snap = json::parse(body["payload"].get<std::string>());
  // saveDir names a folder of machine A and is taken out before the upload; fps remains.
  EXPECT_EQ(snap["files"]["recorder.json"], R"({"fps":60})");
  EXPECT_EQ(snap["local"]["sync.watchdogEnabled"], "false");
  EXPECT_EQ(snap["local"]["varotoolkit_api_key"], "KEY-api-5f1e");
  for (const auto& [k, v] : keys())
    if (k != "varotoolkit_theme") {
      EXPECT_FALSE(any_file_holds(*applog::writer_logs_dir(), v)) << k;
    }

  // The second machine pulls into its own folders and keeps its own save folder.
  roaming_env_.reset();
  // The old override had to end before this line. With a plain assignment the new object would be
  // built first, and the old one's destructor would then put the earlier APPDATA back over it.
  roaming_env_ = std::make_unique<varo::testing::ScopedEnv>("APPDATA", machine_b_.path().c_str());
  put(machine_b_, "recorder.json", R"({"saveDir":"/home/b/clips","fps":30})");
  auto down = run(settings_sync::pull(true, "player@example.com"));
  ASSERT_TRUE(down) << down.error();
  EXPECT_TRUE(down->hasRemote);
  EXPECT_EQ(down->revision, 1);
  EXPECT_EQ(down->restoredFiles, (std::vector<std::string>{"recorder.json", "sync.watchdogEnabled"}));
  // A merge and not a copy: fps 60 comes from the cloud and replaces 30, while saveDir keeps the
  // value of machine B.
  EXPECT_EQ(varo::testing::read_file(roaming(machine_b_) / "recorder.json"), R"({"fps":60,"saveDir":"/home/b/clips"})");
  EXPECT_EQ(down->local.at("varotoolkit_tavily_api_key"), "KEY-tav-0c3d");

  // Another address than the signed-in one sends nothing.
  const auto before = world_->control("/_fw/requests").size();
  // Revision 1 is the current one, so the refusal can come just from the different address.
  auto other = run(settings_sync::push(keys(), 1, "other@example.com"));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "账号已切换，本次设置同步已取消。");
  EXPECT_EQ(world_->control("/_fw/requests").size(), before);
}

TEST_F(SyncService, ConflictTooLargeAndRefusedPushes) {
  sign_in();
  rule(
      "/api/account/settings", 409,
      R"({"revision":5,"updated_at":1700000000,"payload":"{\"schemaVersion\":1,\"local\":{\"varotoolkit_theme\":\"light\"}}"})",
      "application/json");
  // The push is based on revision 3 while the service holds 5. The 409 is returned as a value with
  // conflict set, along with the remote revision, time and settings, so the caller can choose
  // between the two.
  auto c = run(settings_sync::push({}, 3, "player@example.com"));
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(c->conflict);
  EXPECT_EQ(c->revision, 5);
  EXPECT_EQ(c->remoteUpdatedAt, 1700000000);
  EXPECT_EQ(c->remoteLocal.at("varotoolkit_theme"), "light");

  world_->control("/_fw/clear");
  rule("/api/account/settings", 413, R"({"error":"settings_too_large"})", "application/json");
  auto big = run(settings_sync::push({}, 0, "player@example.com"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "设置数据过大，已超过云端上限（256 KB）。");

  world_->control("/_fw/clear");
  put(machine_a_, "streams.json", std::string(130000, 'x'));
  // The size is checked before sending. The message names the largest part, streams.json with
  // 130000 bytes, ahead of the key with 2000.
  auto local = run(settings_sync::push({{"varotoolkit_news_zh", std::string(2000, 'n')}}, 0, "player@example.com"));
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error(), "设置数据过大，未能上传；最大来源：streams.json（130000 字节）。请检查对应设置。");
  EXPECT_TRUE(requests_at("/api/account/settings").empty());
}

TEST_F(SyncService, PullIntoAReadOnlyFileFailsNamingIt) {
  sign_in();
  store_path("/api/account/settings");
  put(machine_a_, "crosshair.json", R"({"size":3})");
  put(machine_a_, "replay.json", R"({"seconds":30})");
  ASSERT_TRUE(run(settings_sync::push({}, 0, "player@example.com")));
  put(machine_a_, "crosshair.json", R"({"size":9})");
  put(machine_a_, "replay.json", R"({"seconds":60})");
  ::chmod((roaming(machine_a_) / "replay.json").c_str(), 0444);
  // The cloud holds size 3 and seconds 30, the local files 9 and 60. Root can open a 0444 file for
  // writing, so the refusal has to come from the file's mode and not from a failed open.
  auto down = run(settings_sync::pull(true, "player@example.com"));
  ASSERT_FALSE(down);
  // The file that failed is named; the one written before it stays written and listed.
  EXPECT_EQ(down.error(), "恢复 replay.json 失败：文件为只读（已恢复：crosshair.json）");
  EXPECT_EQ(varo::testing::read_file(roaming(machine_a_) / "crosshair.json"), R"({"size":3})");
  EXPECT_EQ(varo::testing::read_file(roaming(machine_a_) / "replay.json"), R"({"seconds":60})");
}

TEST_F(SyncService, CloudSnapshotsRoundTripSortedAndBadListsSendNothing) {
  const auto hash = cloud_sync::identity_hash(" Name", "pc");
  // The hash ignores spaces around the name and the case of the platform, so both spellings reach
  // the same stored list.
  ASSERT_EQ(hash, cloud_sync::identity_hash("Name", "PC"));
  const auto path = "/sync/" + hash + "/snapshots.json";
  // Until something is stored the path answers 404 with the JSON error not_found, which pull takes
  // as an empty list. After the PUT it returns what was stored.
  world_->control(fmt::format("/_fw/set?path={}&fw_store=1&fw_status=404&fw_body={}&fw_type=application/json",
                              encode(path), encode(R"({"error":"not_found"})")));
  auto none = run(cloud_sync::pull(hash, "Name", "PC"));
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());

  std::vector<cloud_sync::CloudSnapshot> list(2);
  list[0] = {.player = "Name", .platform = "pc", .ts = 20};
  list[1] = {.player = " Name ", .platform = "PC", .ts = 10};
  list[1].rankScore = 100;
  ASSERT_TRUE(run(cloud_sync::push(hash, " Name", "pc", list)));
  auto puts = requests_at(path);
  // The GET of the first pull and the PUT of this push.
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[1]["method"], "PUT");
  std::set<std::string> names;
  for (auto& [k, v] : puts[1]["headers"].items()) names.insert(text::ascii_lower(k));
  // No Authorization header is sent: the test never signs in, and the hash in the path is what
  // selects the list.
  EXPECT_EQ(names, (std::set<std::string>{"host", "content-type", "content-length"}));
  auto back = run(cloud_sync::pull(hash, "Name", "PC"));
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->size(), 2u);
  // Pushed as 20, 10 and returned as 10, 20. The rank score of 100 must move with its own entry.
  EXPECT_EQ((*back)[0].ts, 10u);
  EXPECT_EQ((*back)[0].rankScore, 100);

  // Taken after the successful calls; the three refused pushes below must leave it unchanged.
  const auto stored = requests_at(path).size();
  // Both entries now have the same player, platform and time, which makes them duplicates despite
  // the spaces in one name.
  list[0].ts = 10;
  auto dup = run(cloud_sync::push(hash, "Name", "PC", list));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "快照存在重复记录");
  auto other = run(cloud_sync::push(hash, "Other", "PC", {{.player = "Name", .platform = "PC", .ts = 1}}));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), "云端快照身份与请求不一致");
  // These entries are also duplicates of each other, so this message shows that the number is
  // checked before repeats.
  std::vector<cloud_sync::CloudSnapshot> many(501, {.player = "Name", .platform = "PC", .ts = 1});
  auto over = run(cloud_sync::push(hash, "Name", "PC", many));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "快照数量超过云端上限");
  EXPECT_EQ(requests_at(path).size(), stored);
  auto bad_hash = run(cloud_sync::pull("xyz", "", "PC"));
  ASSERT_FALSE(bad_hash);
  EXPECT_EQ(bad_hash.error(), "云同步身份哈希无效");
}

TEST_F(SyncService, CloudPullRefusesPortalsAndOversizedReplies) {
  const auto hash = cloud_sync::identity_hash("Name", "PC");
  const auto path = "/sync/" + hash + "/snapshots.json";
  struct Case {
    std::string params;
    std::string error;
  };
  // A 404 counts as an empty list when it carries the JSON error of the test above; with HTML or
  // no body it is an error. HTML with status 200, as a login portal sends, is refused as bad data.
  // The size of 5242880 bytes, 5 MiB, is tried chunked and sized, and a list of another identity
  // is rejected.
  const Case cases[] = {
      {"fw_status=200&fw_body=", "云端快照数据格式无效："},
      {"fw_status=200&fw_type=text/html&fw_body=" + encode("<html>登录 Wi-Fi</html>"), "云端快照数据格式无效："},
      {"fw_status=404&fw_type=text/html&fw_body=" + encode("<html>not here</html>"),
       "自托管：云端快照请求失败（HTTP 404 Not Found）"},
      {"fw_status=404&fw_body=", "自托管：云端快照请求失败（HTTP 404 Not Found）"},
      {"fw_status=503&fw_body=x", "自托管：云端快照请求失败（HTTP 503 Service Unavailable）"},
      {"fw_chunked_size=5242880", "自托管：云端快照数据过大，拒绝加载"},
      {"fw_size=5242880", "自托管：云端快照数据过大，拒绝加载"},
      {"fw_status=200&fw_type=application/json&fw_body=" +
           encode(
               R"({"schemaVersion":1,"updatedAtUnixMs":1,"identity":"Other@PC","player":"Other","platform":"PC","snapshots":[]})"),
       "云端快照身份与请求不一致，已拒绝"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    world_->control("/_fw/clear");
    world_->control(fmt::format("/_fw/set?path={}&{}", encode(path), c.params));
    auto r = run(cloud_sync::pull(hash, "Name", "PC"));
    ASSERT_FALSE(r);
    // Compared by prefix, since a parse error adds its own detail after the colon.
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
}

}  // namespace
}  // namespace varo::account
