// The log upload's masking, state file and limits, without a network.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/atomic_file.hpp"
#include "core/command_registry.hpp"
#include "core/paths.hpp"
#include "core/testing/log_lines.hpp"
#include "core/testing/racing_writers.hpp"
#include "core/testing/temp_dir.hpp"
#include "maintenance/log_upload/log_upload.hpp"

namespace varo::log_upload {
namespace {

namespace fs = std::filesystem;

struct ScrubCase {
  const char* name;
  std::string in;
  std::string out;
};

const ScrubCase kScrubCases[] = {
    {"tunnel in sentence", "open https://ab-cd.trycloudflare.com/v?x=1 now", "open [隧道地址已脱敏] now"},
    {"bare tunnel host", "host ab-cd.trycloudflare.com/x ok", "host ab-cd.[隧道域名已脱敏] ok"},
    {"smaller scheme wins", "a http://x.org b https://q.trycloudflare.com c", "a [隧道地址已脱敏] c"},
    {"pass phrase", "/v?k=abc&x=1 desk=2", "/v?k=[已脱敏]&x=1 desk=2"},
    {"two pass phrases", "?k=a&k=b", "?k=[已脱敏]&k=[已脱敏]"},
    {"k at the edges", "k=1 ?k", "k=1 ?k"},
    {"windows user", "C:\\Users\\bob\\AppData", "C:\\Users\\[用户名]\\AppData"},
    {"forward slashes stop at space", "C:/Users/Jo Do/x", "C:/Users/[用户名] Do/x"},
    {"empty windows name", "C:\\Users\\\\x", "C:\\Users\\[用户名]\\x"},
    {"lower case and other drives", "c:\\users\\bob d:/Users/eve xc:\\users\\k",
     "c:\\users\\[用户名] d:/Users/[用户名] xc:\\users\\k"},
    {"windows home escaped in json", R"({"path":"C:\\Users\\Alice\\AppData"})",
     R"({"path":"C:\\Users\\[用户名]\\AppData"})"},
    {"wine's drive of the home", R"(Z:\home\frank\x "Z:\\home\\frank\\y" z:/home/frank/w)",
     R"(Z:\home\[用户名]\x "Z:\\home\\[用户名]\\y" z:/home/[用户名]/w)"},
    {"linux home with escaped slashes", R"({"dir":"\/home\/carol\/.config"})",
     R"({"dir":"\/home\/[用户名]\/.config"})"},
    // A fuzz finding: each round masked the next "/root" after the mask, past the round limit.
    {"root inside a path", std::string("}e\0\x17\x17/root/root/root/root/root/root/root 1.2.3.4/root", 53),
     std::string("}e\0\x17\x17/[用户名]/root/root/root/root/root/root [IP已脱敏]/root", 66)},
    {"homes outside /home", "/root/.config /var/home/dave/x /run/media/erin/USB \\/root\\/a /rooted /x/root",
     "/[用户名]/.config /var/home/[用户名]/x /run/media/[用户名]/USB \\/[用户名]\\/a /rooted /x/root"},
    {"digest answer",
     R"(Authorization: Digest username="bob", nonce="n1", response="6629fae49393a05397450978507c4ef1", qop=auth)",
     R"(Authorization: Digest [已脱敏])"},
    {"digest answer quoted alone", R"(WWW-Authenticate answered: nonce="n1", response="6629fae4")",
     R"(WWW-Authenticate answered: nonce="n1", response="[已脱敏]")"},
    {"session ids", R"({"sessionId":"s-123","session_id": 7} sessionId=abc&x=1)",
     R"({"sessionId":"[已脱敏]","session_id": [已脱敏]} sessionId=[已脱敏]&x=1)"},
    {"percent-encoded query", "next=https%3A%2F%2Fh.example.com%2Fcb%3Ftoken%3Dab12%26x%3D1%26user_id%3D9",
     "next=https%3A%2F%2Fh.example.com%2Fcb%3Ftoken%3D[已脱敏]%26x%3D1%26user_id%3D[已脱敏]"},
    {"bare jwt", "got eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjMifQ.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c done",
     "got [已脱敏] done"},
    {"not a jwt", "eyJ alone, eyJa.b.c eyJa.eyJb", "eyJ alone, eyJa.b.c eyJa.eyJb"},
    {"e-mail with a non-ascii domain", "发往 bob@例子.中国，和 anna@müller.de。完",
     "发往 [邮箱已脱敏]，和 [邮箱已脱敏]。完"},
    {"account ids", R"(账号登录成功（user_id=1） uid=1000 {"userId":42,"userid": "7"} userId: 5)",
     R"(账号登录成功（user_id=[已脱敏]） uid=[已脱敏] {"userId":[已脱敏],"userid": "[已脱敏]"} userId: [已脱敏])"},
    {"other ids stay", "pid=12 guid=ab session=3 fluid=4", "pid=12 guid=ab session=3 fluid=4"},
    {"linux home", "/home/alice/x", "/home/[用户名]/x"},
    {"proxy credentials", "http://u:p@10.0.0.2:8080", "http://[凭据已脱敏]@[IP已脱敏]:8080"},
    {"socks credentials", "socks5://user:pw@127.0.0.1:1080", "socks5://[凭据已脱敏]@127.0.0.1:1080"},
    {"e-mail", "from a.b+c@example.com.", "from [邮箱已脱敏]."},
    {"at without domain", "a@b x@y.z", "a@b x@y.z"},
    {"bearer", "Authorization: Bearer abc.DEF-1", "Authorization: Bearer [已脱敏]"},
    {"named values", "api_key=A1&token=B2 auth=C3 oauth=D access_token=E",
     "api_key=[已脱敏]&token=[已脱敏] auth=[已脱敏] oauth=[已脱敏] access_token=[已脱敏]"},
    {"other names kept", "keyboard=1 monkey_x=2", "keyboard=1 monkey_x=2"},
    {"ipv4", "to 192.168.1.20, lo 127.0.0.1", "to [IP已脱敏], lo 127.0.0.1"},
    {"not an address", "v1.2.3.4 1.2.3.4.5 300.1.1.1", "v1.2.3.4 1.2.3.4.5 300.1.1.1"},
    {"version numbers", "version 1.2.3.4, 版本 10.0.0.1 ver: 2.0.0.1", "version 1.2.3.4, 版本 10.0.0.1 ver: 2.0.0.1"},
    {"address after a word", "peer 10.0.0.1", "peer [IP已脱敏]"},
    {"json members", R"({"token":"abc","apiKey": "k-1\"x","name":"bob","n":{"password":12}})",
     R"({"token":"[已脱敏]","apiKey": "[已脱敏]","name":"bob","n":{"password":[已脱敏]}})"},
    {"escaped json in a string", R"(body="{\"secret\":\"s3\",\"id\":1}")",
     R"(body="{\"secret\":\"[已脱敏]\",\"id\":1}")"},
    {"header lines", "X-Api-Key: abc123\nx-upload-token:\tT1 \nAuthorization: Basic dXNlcjpwYXNz\n",
     "X-Api-Key: [已脱敏]\nx-upload-token:\t[已脱敏]\nAuthorization: Basic [已脱敏]\n"},
    {"settings and addresses with colons stay", "hotkey: Ctrl+F10 at 15:31:21 std::string https://a.b/ key:1",
     "hotkey: Ctrl+F10 at 15:31:21 std::string https://a.b/ key:1"},
    {"ipv6", "to 2001:db8::8a2e:370:7334, [fe80::1%eth0]:80 lo ::1", "to [IP已脱敏], [[IP已脱敏]%eth0]:80 lo ::1"},
    {"ipv6 in full and mapped", "2001:0db8:0000:0000:0000:ff00:0042:8329 ::ffff:192.0.2.128.",
     "[IP已脱敏] [IP已脱敏]."},
    {"not ipv6", "aa:bb:cc:dd:ee:ff dead::beef 1:2:3 a:::1 12::34::56",
     "aa:bb:cc:dd:ee:ff dead::beef 1:2:3 a:::1 12::34::56"},
    {"invalid utf-8 passes", std::string("\xff\xfe a@b.cn"), std::string("\xff\xfe [邮箱已脱敏]")},
    {"cookie headers", "Cookie: sid=abc123; theme=dark\nSet-Cookie: session=xyz; Path=/; HttpOnly\nset-cookie:id=1\n",
     "Cookie: [已脱敏]\nSet-Cookie: [已脱敏]\nset-cookie:[已脱敏]\n"},
    {"cookie members", R"({"cookie":"a=b; c=d","Cookies": "e=f","n":1})",
     R"({"cookie":"[已脱敏]","Cookies": "[已脱敏]","n":1})"},
    {"single-quoted members", "{'token': 'abc', 'name': 'bob', 'password':'p\\'q', \"apiKey\": 'k'}",
     "{'token': '[已脱敏]', 'name': 'bob', 'password':'[已脱敏]', \"apiKey\": '[已脱敏]'}"},
    {"signed addresses",
     "https://b.s3.example.com/o?X-Amz-Signature=ab12&X-Amz-Expires=60 https://cdn.example.com/o?Signature=cd&Key-Pair-Id=K",
     "https://b.s3.example.com/o?X-Amz-Signature=[已脱敏]&X-Amz-Expires=60 https://cdn.example.com/o?Signature=[已脱敏]&Key-Pair-Id=K"},
    {"login answers", "https://h.example.com/cb?code=4/0AbC&state=s1 ?session=s2&pwd=p3&sig=s4",
     "https://h.example.com/cb?code=[已脱敏]&state=s1 ?session=[已脱敏]&pwd=[已脱敏]&sig=[已脱敏]"},
    {"a code of an API answer stays", R"(B站接口返回 code=-352：风控 status_code=5 exit_code=1 {"code":0,"session":3})",
     R"(B站接口返回 code=-352：风控 status_code=5 exit_code=1 {"code":0,"session":3})"},
    {"ipv6 in letters", "to fdab:cdef::abcd, cafe:babe:: and [fdab::cdef:1]",
     "to [IP已脱敏], [IP已脱敏] and [[IP已脱敏]]"},
    {"scopes in letters stay", "dead::beef std::string Bad::Cafe::Face ::abcd",
     "dead::beef std::string Bad::Cafe::Face ::abcd"},
    {"a header's value goes whole", "X-Api-Key: abc def\nProxy-Authorization: Basic dXNlcjpwYXNz",
     "X-Api-Key: [已脱敏]\nProxy-Authorization: Basic [已脱敏]"},
    {"password with a slash", "https://user:pa/ss@host.example.com/path", "https://[凭据已脱敏]@host.example.com/path"},
    {"user without a password", "ssh://git@host.example.com/r", "ssh://[凭据已脱敏]@host.example.com/r"},
    {"port and path stay", "https://host.example.com:8080/a/b?x=1&y=2", "https://host.example.com:8080/a/b?x=1&y=2"},
    {"credentials without a scheme", "proxy alice:s3cret@proxy.example.com:8080 db=u:p/w@localhost",
     "proxy [凭据已脱敏]@proxy.example.com:8080 db=[凭据已脱敏]@localhost"},
    {"no host, no credentials", "at 12:30@home a:b@c mailto:bob@example.com",
     "at 12:30@home a:b@c mailto:[邮箱已脱敏]"},
    {"times and sentences stay", "12:30:45 玩家进入了游戏，时间 12:30:45。 open https://example.com/a?x=1",
     "12:30:45 玩家进入了游戏，时间 12:30:45。 open https://example.com/a?x=1"},
    {"a member's unquoted value ends at a bracket", "\"token\":é]x", "\"token\":[已脱敏]]x"},
    {"what a masked IPv4 part leaves is masked too", "0.0.0.2::0", "[IP已脱敏][IP已脱敏]"},
};

TEST(LogScrub, MasksWhatCouldNameOrOpenSomething) {
  for (const auto& c : kScrubCases) EXPECT_EQ(scrub(c.in), c.out) << c.name;
}

// What is sent holds nothing a scrub would still mask: once more changes nothing.
TEST(LogScrub, IsIdempotent) {
  for (const auto& c : kScrubCases) {
    const auto once = scrub(c.in);
    EXPECT_EQ(scrub(once), once) << c.name;
    EXPECT_EQ(scrub(c.out), c.out) << c.name;
  }
}

TEST(LogScrub, TheAcceptanceLog) {
  const std::string log =
      "share https://x-y.trycloudflare.com/v?k=abc&x=1\nlink ?k=abc&x=1\nsave /home/alice/x\n"
      "proxy http://u:p@10.0.0.2:8080\nmail alice@example.org\n";
  const auto out = scrub(log);
  EXPECT_NE(out.find("[隧道地址已脱敏]"), std::string::npos);
  EXPECT_NE(out.find("?k=[已脱敏]&x=1"), std::string::npos);
  EXPECT_NE(out.find("/home/[用户名]/x"), std::string::npos);
  for (const char* gone : {"alice", "u:p", "10.0.0.2", "example.org"})
    EXPECT_EQ(out.find(gone), std::string::npos) << gone;
}

class State : public ::testing::Test {
 protected:
  varo::testing::TempDir dir_;
  fs::path file() const { return dir_.path() / kStateFile; }
  void put(const std::string& text) { varo::testing::write_file(file(), text); }
};

TEST_F(State, NoFileGivesDefaultsAndWritesNothing) {
  const auto a = read_state(dir_.path()), b = read_state(dir_.path());
  EXPECT_TRUE(a.enabled);
  EXPECT_EQ(a.client_id.size(), 32u);
  EXPECT_NE(a.client_id, b.client_id);
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(State, RoundTripKeepsKeyOrder) {
  Raw raw{"ABC123", false, "20260105", "上传成功", 1234};
  write_state(dir_.path(), raw);
  EXPECT_EQ(
      varo::testing::read_file(file()),
      "{\n  \"clientId\": \"ABC123\",\n  \"enabled\": false,\n  \"lastUploadDay\": \"20260105\",\n"
      "  \"lastResult\": \"上传成功\",\n  \"lastAttemptAtMs\": 1234,\n  \"changedAtMs\": null,\n  \"localAnswer\": null\n}");
  const auto back = read_state(dir_.path());
  EXPECT_EQ(back.client_id, "ABC123");
  EXPECT_FALSE(back.enabled);
  EXPECT_EQ(back.last_attempt_at_ms, 1234u);
}

// A state that cannot be written (its folder's name taken by a file) is said in the log once,
// however often it is written after.
TEST_F(State, AFailedWriteIsLoggedOnce) {
  const fs::path taken = dir_.path() / "taken";
  varo::testing::write_file(taken, "not a folder");
  const auto before = varo::testing::main_log_count("日志上传状态写入失败");
  for (int i = 0; i < 3; ++i) write_state(taken, Raw{"ABC123", false, "20260105", "上传成功", 1234});
  EXPECT_EQ(varo::testing::read_file(taken), "not a folder");
  EXPECT_EQ(varo::testing::main_log_count("日志上传状态写入失败") - before, 1u);
}

TEST_F(State, BadInput) {
  struct Case {
    const char* text;
    bool whole_file_bad;
    bool id_kept;
  } cases[] = {
      {R"({"clientId":"abc","enabled":"yes"})", true, false},
      {R"({"clientId":"abc","clientId":"abd"})", true, false},
      {R"({"clientId":"abc","lastAttemptAtMs":-5})", true, false},
      {R"({"clientId":"12-34"})", false, false},
      {R"({"clientId":""})", false, false},
      {R"({"clientId":"ABCDEF","lastUploadDay":"2026-13-01","extra":1})", false, true},
  };
  for (const auto& c : cases) {
    for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove(e.path());
    put(c.text);
    const auto raw = read_state(dir_.path());
    EXPECT_TRUE(raw.enabled) << c.text;
    EXPECT_EQ(fs::exists(file()), !c.whole_file_bad) << c.text;
    if (c.id_kept) EXPECT_EQ(raw.client_id, "ABCDEF");
    else EXPECT_EQ(raw.client_id.size(), 32u) << c.text;
  }
}

// The start-up upload runs only on this machine's own "on" with the switch on: a pull writes the
// switch alone, into a profile whose notice may still be open or whose user said "off".
TEST_F(State, OnlyAnAnswerGivenHereAllowsTheStartupUpload) {
  const std::pair<const char*, bool> cases[] = {
      {"{\n  \"enabled\": true\n}", false},  // as a settings pull writes it
      {R"({"enabled":true,"clientId":""})", false},
      {R"({"clientId":"abc-1","enabled":true})", false},
      // Files from before the answer had a member: the identifier says the switch was set here.
      {R"({"clientId":"ABC123","enabled":false})", false},
      {R"({"clientId":"ABC123","enabled":true})", true},
      {R"({"clientId":"ABC123"})", true},
      {R"({"clientId":"ABC123","enabled":true)", false},
      {R"({"clientId":"ABC123","enabled":true,"changedAtMs":9,"localAnswer":true})", true},
      {R"({"clientId":"ABC123","enabled":true,"changedAtMs":9,"localAnswer":false})", false},    // a pulled "on"
      {R"({"clientId":"ABC123","enabled":false,"changedAtMs":9,"localAnswer":true})", false},    // a pulled "off"
      {R"({"clientId":"ABC123","enabled":true,"changedAtMs":null,"localAnswer":null})", false},  // an upload's write
      {R"({"clientId":"ABC123","enabled":true,"localAnswer":"yes"})", false},
  };
  EXPECT_FALSE(startup_upload_allowed(dir_.path()));
  for (const auto& [text, allowed] : cases) {
    put(text);
    EXPECT_EQ(startup_upload_allowed(dir_.path()), allowed) << text;
  }
  // The switch shows the pulled wish all the same.
  put("{\n  \"enabled\": false\n}");
  EXPECT_FALSE(read_state(dir_.path()).enabled);
  // An upload (a manual one, say) stores the record as it stands, and is no answer.
  put("{\n  \"enabled\": true\n}");
  write_state(dir_.path(), read_state(dir_.path()));
  EXPECT_FALSE(startup_upload_allowed(dir_.path()));
}

// The switch as the settings view and the notice's answer use it.
class SwitchCommand : public ::testing::Test {
 protected:
  SwitchCommand() : local_("LOCALAPPDATA", root_.path().c_str()) {
    registry_.declare({.name = "log_upload_state", .mode = commands::Mode::Sync});
    registry_.declare({.name = "set_log_upload_enabled",
                       .mode = commands::Mode::Sync,
                       .args = {commands::ArgSpec{.key = "enabled", .kind = commands::Kind::Bool}}});
    registry_.declare({.name = "upload_log_now", .mode = commands::Mode::Async});
    register_commands(registry_);
  }
  fs::path dir() const { return root_.path() / "com.varotoolkit.desktop"; }
  void set(bool on) {
    commands::CallContext ctx{.command = "set_log_upload_enabled"};
    commands::Args args;
    args.set("enabled", on);
    ASSERT_TRUE(registry_.find("set_log_upload_enabled")->sync(ctx, args));
  }
  varo::testing::TempDir root_;
  varo::testing::ScopedEnv local_;
  commands::CommandRegistry registry_;
};

TEST_F(SwitchCommand, ThisMachinesAnswerIsStoredWithItsTime) {
  ASSERT_EQ(paths::app_local_dir(), dir());
  fs::create_directories(dir());
  varo::testing::write_file(dir() / kStateFile, "{\n  \"enabled\": true\n}");  // a pulled wish, notice open
  const auto before = static_cast<std::uint64_t>(atomic_file::now_unix_ms());
  set(true);
  auto raw = read_state(dir());
  EXPECT_EQ(raw.local_answer, true);
  ASSERT_TRUE(raw.changed_at_ms);
  EXPECT_GE(*raw.changed_at_ms, before);
  EXPECT_TRUE(startup_upload_allowed(dir()));
  set(false);
  raw = read_state(dir());
  EXPECT_EQ(raw.local_answer, false);
  EXPECT_FALSE(raw.enabled);
  EXPECT_FALSE(startup_upload_allowed(dir()));
}

TEST_F(State, AHugeFileOrAFolderIsSetAsideAndTheDefaultsUsed) {
  put("{\"clientId\":\"ab\",\"enabled\":false" + std::string(70 * 1024, ' ') + "}");
  EXPECT_TRUE(read_state(dir_.path()).enabled);
  EXPECT_FALSE(fs::exists(file()));
  fs::create_directories(file() / "x");
  EXPECT_TRUE(read_state(dir_.path()).enabled);
  EXPECT_FALSE(fs::exists(file()));
  int aside = 0;
  for (const auto& e : fs::directory_iterator(dir_.path()))
    aside += e.path().filename().string().starts_with(std::string(kStateFile) + ".corrupt-");
  EXPECT_EQ(aside, 2);
}

TEST_F(State, StatusOfUnknownDirectory) {
  EXPECT_EQ(status_json(std::nullopt).dump(), R"({"enabled":false,"lastResult":null,"lastAttemptAtMs":null})");
  EXPECT_EQ(status_json(dir_.path()).dump(), R"({"enabled":true,"lastResult":null,"lastAttemptAtMs":null})");
}

// The app and a second instance recording an attempt at once: the state file stays whole.
TEST(LogUpload, TwoProcessesWritingTheStateNeverLeaveAnEmptyFile) {
  varo::testing::TempDir dir;
  Raw a, b;
  a.client_id = "a", b.client_id = "b";
  a.last_result = std::string(3000, 'x');
  const std::string ta = state_text(a), tb = state_text(b);
  write_state(dir.path(), a);
  const auto r = varo::testing::race_two_writers(
      dir.path() / "log-upload-state.json", 500, [&](int w, int) { write_state(dir.path(), w ? b : a); },
      [&](const std::string& t) { return t == ta || t == tb; });
  EXPECT_TRUE(r.writers_ok);
  EXPECT_GT(r.reads, 0);
  EXPECT_EQ(r.empty_or_bad, 0) << "of " << r.reads << " reads";
}

TEST(LogUpload, EndpointMustBePlainHttps) {
  struct Case {
    const char* env;
    const char* want;  // null: refused
  } cases[] = {
      {"https://h.test/logs/upload///", "https://h.test/logs/upload"},
      {"ftp://x", nullptr},
      {"http://h.test/logs", nullptr},
      {"https://h.test/a b", nullptr},
      {"https:///x", nullptr},
  };
  for (const auto& c : cases) {
    varo::testing::ScopedEnv env("VARO_LOG_UPLOAD_URL", c.env);
    auto got = endpoint();
    if (c.want) {
      ASSERT_TRUE(got) << c.env;
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_FALSE(got) << c.env;
    }
  }
}

}  // namespace
}  // namespace varo::log_upload
