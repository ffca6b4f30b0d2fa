// Pure parts of the network layer and the custom proxy: masking, failure text, normalisation,
// charset decoding, the proxy file and its commands, accelerator recognition.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/command_registry.hpp"
#include "net/commands.hpp"
#include "net/http_client.hpp"
#include "net/proxy.hpp"
#include "net/route_fetch.hpp"
#include "net/tests/net_test_support.hpp"

namespace varo::net {
namespace {

namespace fs = std::filesystem;

TEST(MaskUrlSecrets, MasksEveryKeyLikeParameterAndProxyPasswords) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"https://h/p?auth=abc&b=1", "https://h/p?auth=***&b=1"},
      {"?key=SECRET&b=1", "?key=***&b=1"},
      {"auth=abc", "auth=***"},
      {"x?api_key=abc&apikey=def&token=t1&password=pw&secret=s&sig=zz&q=1",
       "x?api_key=***&apikey=***&token=***&password=***&secret=***&sig=***&q=1"},
      {"?monkey=1&oauth=2&key=3", "?monkey=1&oauth=2&key=***"},
      {"a=1;token=xyz", "a=1;token=***"},
      // The value stops where the quoted URL ends, so the words after it survive.
      {"连接失败（http://h/?key=abc）：超时", "连接失败（http://h/?key=***）：超时"},
      {"代理(http://user:pa55@127.0.0.1:7890)：失败", "代理(http://user:***@127.0.0.1:7890)：失败"},
      {"socks5://u:p@h:1 and http://h/x@y", "socks5://u:***@h:1 and http://h/x@y"},
      {"no secrets here", "no secrets here"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_url_secrets(c.in), c.out) << c.in;
}

TEST(RouteLabel, NamesRoutesAndHidesProxyPasswords) {
  std::vector<Route> one{Route{}};
  std::vector<Route> three{Route{}, Route{"http://127.0.0.1:7890"}, Route{"socks5://me:pw@127.0.0.1:1080"}};
  EXPECT_EQ(route_label(one, 0), "网络");
  EXPECT_EQ(route_label(three, 0), "直连");
  EXPECT_EQ(route_label(three, 1), "代理(http://127.0.0.1:7890)");
  EXPECT_EQ(route_label(three, 2), "代理(socks5://me:***@127.0.0.1:1080)");
}

TEST(DescribeNetworkFailure, QuotesLastFailureCountsRoutesAndMasks) {
  test::CleanNetState clean;
  const std::string plain_hint =
      "；请检查网络连接。若开启过加速器/代理，建议切换节点或关闭后重试；也可以在设置页「网络」中手动填写代理地址";
  EXPECT_EQ(test::without_hint(describe_network_failure({}, 1)), "未知网络错误");
  EXPECT_EQ(test::without_hint(describe_network_failure({"网络：请求失败：x"}, 1)), "网络：请求失败：x");
  auto text = describe_network_failure({"直连：a", "代理(http://127.0.0.1:7890)：b?token=zz&c=1"}, 3);
  EXPECT_EQ(test::without_hint(text), "代理(http://127.0.0.1:7890)：b?token=***&c=1（共尝试 3 条通道均失败）");
  if (!running_accelerator()) {
    EXPECT_TRUE(text.ends_with(plain_hint)) << text;
  }
}

TEST(NormalizeProxyServer, FollowsTheSystemProxyForms) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"  127.0.0.1:7890 ", "http://127.0.0.1:7890"},
      {"http=127.0.0.1:7890;https=127.0.0.1:7891", "http://127.0.0.1:7890"},
      {"socks=127.0.0.1:1080", "http://127.0.0.1:1080"},
      {"http=;https=10.0.0.1:3128", "http://10.0.0.1:3128"},
      {"socks5://127.0.0.1:1080", "socks5://127.0.0.1:1080"},
      {"http=", "http://http="},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_proxy_server(c.in), c.out) << c.in;
}

TEST(DesktopProxy, ManualModeGivesHttpsThenHttpThenSocks) {
  std::vector<DesktopProxyEntry> entries{
      {"https", "''", "0"}, {"http", "'10.1.1.1'", "3128"}, {"socks", "'s'", "1080"}};
  EXPECT_EQ(desktop_proxy_from("'manual'", entries), "http://10.1.1.1:3128");
  EXPECT_EQ(desktop_proxy_from("'none'", entries), std::nullopt);
  std::vector<DesktopProxyEntry> socks_only{
      {"https", "''", "0"}, {"http", "''", "0"}, {"socks", "'127.0.0.1'", "1081"}};
  EXPECT_EQ(desktop_proxy_from("'manual'", socks_only), "socks5://127.0.0.1:1081");
}

TEST(CharsetDecoding, DecodesNamedCharsetsAndRepairsBadBytes) {
  EXPECT_EQ(charset_of("text/html; charset=GBK"), "gbk");
  EXPECT_EQ(charset_of("application/json;charset=\"utf-8\"; q=1"), "utf-8");
  EXPECT_EQ(charset_of("text/plain"), "");
  EXPECT_EQ(decode_text("\xC4\xE3\xBA\xC3", "gbk"), "你好");
  EXPECT_EQ(decode_text("ok\xFF", ""), "ok\xEF\xBF\xBD");
  EXPECT_EQ(decode_text("\xC4\xE3\xFF", "gb2312"), "你\xEF\xBF\xBD");
  EXPECT_EQ(decode_text("plain", "no-such-charset"), "plain");
}

TEST(UrlWithQuery, AppendsFormEncodedPairsInOrder) {
  EXPECT_EQ(url_with_query("http://h/p", {{"auth", "k y"}, {"n", "a&b=c/中"}}),
            "http://h/p?auth=k+y&n=a%26b%3Dc%2F%E4%B8%AD");
  EXPECT_EQ(url_with_query("http://h/p?x=1#frag", {{"a", "b"}}), "http://h/p?x=1&a=b#frag");
  EXPECT_EQ(url_with_query("http://h/p", {}), "http://h/p");
}

TEST(ClientCache, OneClientPerSettingsAndRefusedProxiesConnectDirectly) {
  auto a = shared_client(std::nullopt, 5, "UA", true);
  auto b = shared_client(std::nullopt, 5, "UA", true);
  auto c = shared_client(std::nullopt, 6, "UA", true);
  auto d = shared_client(std::nullopt, 5, "UA2", true);
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_NE(a->get(), c->get());
  EXPECT_NE(a->get(), d->get());
  auto refused = build_client("ftp://127.0.0.1:21", 5, "UA", false);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)->proxy(), std::nullopt);
  auto kept = build_client("socks5://127.0.0.1:1080", 5, "UA", false);
  EXPECT_EQ((*kept)->proxy(), "socks5://127.0.0.1:1080");
  testing::fail_client_builds(true);
  auto failed = shared_client(std::nullopt, 99, "UA", true);
  testing::fail_client_builds(false);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("客户端初始化失败："));
}

// The two commands as the dispatcher reaches them.
struct ProxyCommands {
  ProxyCommands() {
    registry.declare({.name = "get_custom_proxy", .mode = commands::Mode::Sync});
    registry.declare({.name = "set_custom_proxy",
                      .mode = commands::Mode::Sync,
                      .args = {commands::ArgSpec{.key = "proxy", .kind = commands::Kind::Text}}});
    register_commands(registry);
  }
  Result<commands::json> get() {
    commands::CallContext ctx{.command = "get_custom_proxy"};
    return registry.find("get_custom_proxy")->sync(ctx, commands::Args{});
  }
  Result<commands::json> set(const std::string& proxy) {
    commands::CallContext ctx{.command = "set_custom_proxy"};
    commands::Args args;
    args.set("proxy", proxy);
    return registry.find("set_custom_proxy")->sync(ctx, args);
  }
  commands::CommandRegistry registry;
};

TEST(CustomProxyCommands, StoreNormalisedPlainTextAndRefuseOtherSchemes) {
  test::CleanNetState clean;
  ProxyCommands cmd;
  const auto file = clean.local.path / "com.varotoolkit.desktop" / "net.json";
  EXPECT_EQ(config_path(), file);
  EXPECT_EQ(cmd.get().value(), "");

  const std::string scheme_error = "代理地址需以 http:// 或 socks5:// 开头，例如 http://127.0.0.1:7897";
  for (const char* bad : {"ftp://127.0.0.1:21", "socks5h://127.0.0.1:1080", "HTTP://127.0.0.1:1"}) {
    auto r = cmd.set(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), scheme_error);
  }
  EXPECT_FALSE(fs::exists(file));

  struct Case {
    const char* typed;
    const char* stored;
  };
  for (const Case& c :
       {Case{" 127.0.0.1:7890 ", "http://127.0.0.1:7890"}, Case{"https://proxy.local:8443", "https://proxy.local:8443"},
        Case{"socks5://127.0.0.1:1080", "socks5://127.0.0.1:1080"}}) {
    auto r = cmd.set(c.typed);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(test::read_file(file), c.stored);  // plain text, no line end, no JSON
    EXPECT_EQ(cmd.get().value(), c.stored);
  }
  // No temporary files are left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator{}), 1);

  // The file is read once per run, normalised on the way in.
  std::ofstream(file) << "  10.0.0.2:3128\n";
  testing::reset_proxy_state();
  EXPECT_EQ(cmd.get().value(), "http://10.0.0.2:3128");

  ASSERT_TRUE(cmd.set("   "));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(cmd.get().value(), "");
  EXPECT_EQ(custom_proxy(), std::nullopt);
}

TEST(CustomProxyCommands, FolderThatCannotBeMadeIsReported) {
  test::CleanNetState clean;
  // The app folder's place is taken by a file.
  std::ofstream(clean.local.path / "com.varotoolkit.desktop") << "x";
  auto r = set_custom_proxy("127.0.0.1:7890");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("创建配置目录失败：")) << r.error();
  EXPECT_EQ(custom_proxy(), std::nullopt);
}

TEST(Accelerators, ProcessNamesMatchTheTableWithOrWithoutExe) {
  EXPECT_EQ(accelerator_for_process("uu.exe"), "网易UU加速器");
  EXPECT_EQ(accelerator_for_process("Clash-Verge.EXE"), "Clash Verge");
  EXPECT_EQ(accelerator_for_process("sing-box"), "Sing-box");
  EXPECT_EQ(accelerator_for_process("clash-verge-service"), std::nullopt);
  EXPECT_EQ(accelerator_for_process("bash"), std::nullopt);
}

// A running program named like an accelerator puts its name in the failure hint.
TEST(Accelerators, RunningAcceleratorNamedInHint) {
  test::CleanNetState clean;
  test::TempDir dir;
  EXPECT_EQ(detect_accelerator(), std::nullopt);
  auto fake = dir.path / "uu.exe";
  fs::copy_file("/bin/sleep", fake);
  process::Spec spec;
  spec.program = fake;
  spec.args = {"30"};
  auto child = process::spawn(spec);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(detect_accelerator(), "网易UU加速器");
  auto text = describe_network_failure({"网络：请求失败：x"}, 1);
  EXPECT_NE(text.find("；检测到网易UU加速器正在运行：它可能劫持了非游戏流量。"), std::string::npos) << text;
  EXPECT_NE(text.find("③ 直接关闭加速器后重试"), std::string::npos);
  child->kill();
}

}  // namespace
}  // namespace varo::net
