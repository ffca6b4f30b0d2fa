// Pure parts of the public link and the components: share link checks, the tunnel log reading and
// its relay summary, the download channel order and failure summary, archive entry paths.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/use_future.hpp>

#include "net/exchange.hpp"

#include "media/tests/test_support.hpp"
#include "platform/archive.hpp"
#include "share/components/download.hpp"
#include "share/link/link_check.hpp"
#include "share/link/quick_tunnel.hpp"
#include "share/link/tunnel_log.hpp"

namespace varo::share {
namespace {

using media::testsupport::ScopedEnv;

// ---- share links ----

struct LinkCase {
  std::string in;
  std::string normalized_or_error;
  bool ok;
};

TEST(ShareLink, ValidationTable) {
  const std::string host_text = "仅支持本工具箱分享链接：host 须为局域网地址、127.0.0.1 或 *.trycloudflare.com";
  const std::string room64(64, 'a'), code128(128, 'Z');
  const std::vector<LinkCase> cases = {
      {"  HTTP://192.168.1.5:8080/r/abc/?k=x1  ", "http://192.168.1.5:8080/r/abc?k=x1", true},
      {"http://LOCALHOST:0080/r/Room_1", "http://localhost:80/r/Room_1", true},
      {"https://a.trycloudflare.com/r/x", "https://a.trycloudflare.com/r/x", true},
      {"http://a.trycloudflare.com/r/x", "http://a.trycloudflare.com/r/x", true},
      {"http://172.31.255.255/r/a", "http://172.31.255.255/r/a", true},
      {"http://10.255.255.255/r/a", "http://10.255.255.255/r/a", true},
      {"http://10.0.0.1/r/" + room64, "http://10.0.0.1/r/" + room64, true},
      {"http://10.0.0.1/r/a?k=" + code128, "http://10.0.0.1/r/a?k=" + code128, true},
      {"", "链接为空", false},
      {" \u3000 ", "链接为空", false},
      {"http://10.0.0.1/r/a%20b", "链接包含编码字符，请粘贴工具箱原样生成的分享链接", false},
      {"10.0.0.1/r/a", "链接缺少协议头（应为 http:// 或 https:// 开头）", false},
      {"FTP://10.0.0.1/r/a", "不支持的协议 ftp：分享链接只会是 http/https", false},
      {"://10.0.0.1/r/a", "不支持的协议 ：分享链接只会是 http/https", false},
      {"http://user@10.0.0.1", "链接缺少路径（应有 /r/<房间>）", false},
      {"http://user@10.0.0.1/r/a", "链接不应包含用户信息", false},
      {"http://10.0.0.1:/r/a", "端口不合法", false},
      {"http://10.0.0.1:+80/r/a", "端口不合法", false},
      {"http://10.0.0.1:65536/r/a", "端口不合法", false},
      {"http://10.0.0.1:0/r/a", "端口不合法", false},
      {"http://10.0.0.1:123456/r/a", "端口不合法", false},
      {"http://127.0.0.2/r/a", host_text, false},
      {"http://172.32.0.1/r/a", host_text, false},
      {"http://010.0.0.1/r/a", host_text, false},
      {"http://10.0.0/r/a", host_text, false},
      {"http://[::1]:8080/r/a", host_text, false},
      {"http://example/r/a", host_text, false},
      {"http://.trycloudflare.com/r/a", host_text, false},
      {"http://10.0.0.1/r/a#x", "链接不应包含 # 片段", false},
      {"http://10.0.0.1/r/a?k=b#c", "链接不应包含 # 片段", false},
      {"http://10.0.0.1/x/a", "链接路径应为 /r/<房间>", false},
      {"http://10.0.0.1/r", "链接路径应为 /r/<房间>", false},
      {"http://10.0.0.1/r/", "房间号不合法", false},
      {"http://10.0.0.1/r//", "房间号不合法", false},
      {"http://10.0.0.1/r/a//", "房间号不合法", false},
      {"http://10.0.0.1/r/" + room64 + "a", "房间号不合法", false},
      {"http://10.0.0.1/r/a?", "链接 query 不合法（只允许 ?k=<口令>）", false},
      {"http://10.0.0.1/r/a?k=a&b=c", "链接 query 不合法（只允许 ?k=<口令>）", false},
      {"http://10.0.0.1/r/a?k", "链接 query 只允许 k=<口令>", false},
      {"http://10.0.0.1/r/a?x=1", "链接 query 只允许 k=<口令>", false},
      {"http://10.0.0.1/r/a?k=", "口令不合法", false},
      {"http://10.0.0.1/r/a?k=" + code128 + "Z", "口令不合法", false},
      {"http://10.0.0.1/r/a?k=a/b", "口令不合法", false},
  };
  for (const auto& c : cases) {
    auto r = player_window::validate_share_link(c.in);
    if (c.ok) {
      ASSERT_TRUE(r) << c.in << ": " << r.error();
      EXPECT_EQ(r->normalized, c.normalized_or_error) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error(), c.normalized_or_error) << c.in;
    }
  }
  auto parts = player_window::validate_share_link("http://LOCALHOST:0080/r/Room_1");
  EXPECT_EQ(parts->host, "localhost");
  EXPECT_EQ(parts->port, 80);
  EXPECT_EQ(parts->room, "Room_1");
  EXPECT_FALSE(parts->query);
}

TEST(ShareLink, LoopbackCandidateOnlyForPlainHttpToAPrivateAddressWithAPort) {
  using player_window::loopback_upgrade_candidate;
  auto c = loopback_upgrade_candidate("http://10.1.2.3:9000/r/a?k=z");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->first, 9000);
  EXPECT_EQ(c->second, "http://127.0.0.1:9000/r/a?k=z");
  EXPECT_EQ(loopback_upgrade_candidate("http://192.168.1.5:8080/r/abc?k=x1")->second,
            "http://127.0.0.1:8080/r/abc?k=x1");
  for (const char* none : {"https://10.1.2.3:9000/r/a", "http://10.1.2.3/r/a", "http://localhost:9000/r/a",
                           "http://127.0.0.1:9000/r/a", "http://a.trycloudflare.com:9000/r/a"})
    EXPECT_FALSE(loopback_upgrade_candidate(none)) << none;
  EXPECT_EQ(player_window::origin_of("http://127.0.0.1:8080/r/abc?k=x1"), "http://127.0.0.1:8080");
  EXPECT_EQ(player_window::origin_of("127.0.0.1:8080/r/abc"), "http://127.0.0.1:8080");
  EXPECT_TRUE(player_window::is_this_machine("127.0.0.1"));
  EXPECT_FALSE(player_window::is_this_machine("192.0.2.77"));  // documentation range, never ours
}

TEST(ShareLink, ProbeCountsOnlyA2xxAsReachable) {
  struct Case {
    Result<std::uint16_t> answer;
    bool unreachable;
  };
  const Case cases[] = {{204, false}, {200, false}, {404, true}, {500, true}, {fail("请求超时"), true}};
  for (const auto& c : cases) {
    std::string asked;
    net::testing::script_status(
        [&](std::string url, std::uint64_t secs, std::string ua) -> runtime::Task<Result<std::uint16_t>> {
          asked = url + " " + std::to_string(secs) + " " + ua;
          co_return c.answer;
        });
    runtime::start();
    auto down = boost::asio::co_spawn(runtime::executor(), player_window::probe_viewer_page("http://127.0.0.1:5"),
                                      boost::asio::use_future)
                    .get();
    EXPECT_EQ(down, c.unreachable);
    EXPECT_EQ(asked, "http://127.0.0.1:5/healthz 3 " + std::string(player_window::kProbeUserAgent));
  }
  net::testing::script_status({});
  EXPECT_EQ(player_window::kProbeUserAgent.size(), 111u);
}

// ---- the tunnel's log ----

TEST(TunnelLog, AddressFromTheBannerOrTheFramedLineButNeverTheServiceItself) {
  using tunnel::announced_address;
  const std::string d = "trycloudflare.com";
  EXPECT_EQ(announced_address("Your quick Tunnel has been created! Visit it at https://Big-Cat-1.trycloudflare.com", d),
            "https://big-cat-1.trycloudflare.com");
  EXPECT_FALSE(announced_address("|  Your quick Tunnel has been created! Visit it at (it may take some time):  |", d));
  EXPECT_EQ(announced_address("|  https://fox-run.trycloudflare.com                  |", d),
            "https://fox-run.trycloudflare.com");
  EXPECT_FALSE(announced_address("https://api.trycloudflare.com/tunnel answered", d));
  EXPECT_FALSE(announced_address("see https://fox.trycloudflare.com now", d));  // not at the start
  EXPECT_FALSE(announced_address("https://a.trycloudflare.com and https://b.trycloudflare.com", d));
  EXPECT_FALSE(announced_address("https://a.b.trycloudflare.com", d));
  EXPECT_FALSE(announced_address("https://evil.example.com", d));
  EXPECT_EQ(tunnel::tunnel_log_message(R"({"level":"info","message":"hello"})"), "hello");
  EXPECT_EQ(tunnel::tunnel_log_message(R"({"level":"info","message":""})"), R"({"level":"info","message":""})");
  EXPECT_EQ(tunnel::tunnel_log_message("plain https://x"), "plain https://x");
}

TEST(TunnelLog, SummaryKeepsImportantLinesAndThrottlesTwentyPerMinute) {
  using tunnel::describe_tunnel_log_line;
  tunnel::LogThrottle th;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(describe_tunnel_log_line(th, R"({"level":"info","message":"Starting metrics server"})", t0));
  EXPECT_EQ(describe_tunnel_log_line(th, R"({"level":"WARN","message":"conn  lost","error":"EOF"})", t0),
            "level=warn conn lost · EOF");
  EXPECT_EQ(describe_tunnel_log_line(th, "plain Registered tunnel connection x", t0),
            "level=info plain Registered tunnel connection x");
  for (int i = 2; i < 20; ++i) EXPECT_TRUE(describe_tunnel_log_line(th, R"({"level":"error","message":"m"})", t0));
  for (int i = 0; i < 7; ++i)
    EXPECT_FALSE(describe_tunnel_log_line(th, R"({"level":"error","message":"m"})", t0 + std::chrono::seconds(59)));
  EXPECT_EQ(describe_tunnel_log_line(th, R"({"level":"error","message":"again"})", t0 + std::chrono::seconds(60)),
            "（上一窗口省略 7 条）level=error again");
  EXPECT_EQ(describe_tunnel_log_line(th, R"({"level":"error","message":"next"})", t0 + std::chrono::seconds(61)),
            "level=error next");
  std::string long_text(500, 'x');
  EXPECT_EQ(tunnel::compact_log_text(long_text), std::string(300, 'x') + "…");
  EXPECT_EQ(tunnel::compact_log_text("  a \t\n b\u3000c  "), "a b c");
}

TEST(TunnelLog, RelayedLinesNeverCarryTheAddress) {
  const std::string d = "trycloudflare.com";
  EXPECT_EQ(tunnel::redact_tunnel_hosts("level=info |  https://Fox-1.trycloudflare.com  |", d),
            "level=info |  [隧道地址已脱敏]  |");
  EXPECT_EQ(tunnel::redact_tunnel_hosts("a.trycloudflare.com b.trycloudflare.com.", d),
            "[隧道地址已脱敏] [隧道地址已脱敏].");
  EXPECT_EQ(tunnel::redact_tunnel_hosts("trycloudflare.com is the service", d), "trycloudflare.com is the service");
  EXPECT_EQ(tunnel::redact_tunnel_hosts("x.trycloudflare.community", d), "x.trycloudflare.community");
}

TEST(TunnelStart, CommandLineAndTransport) {
  struct Case {
    std::optional<std::string> env;
    std::string transport;
  };
  const Case cases[] = {
      {std::nullopt, "http2"}, {"quic", "quic"}, {"auto", "auto"}, {"QUIC", "http2"}, {" quic", "http2"}};
  for (const auto& c : cases) {
    ScopedEnv e("VARO_SHARE_TUNNEL_PROTOCOL", c.env);
    EXPECT_EQ(tunnel::tunnel_transport(), c.transport);
  }
  EXPECT_EQ(tunnel::tunnel_arguments("/p/c.yml", "http2", "http://127.0.0.1:5"),
            (std::vector<std::string>{"tunnel", "--config", "/p/c.yml", "--no-autoupdate", "--loglevel", "info",
                                      "--output", "json", "--protocol", "http2", "--max-edge-addr-retries", "0",
                                      "--url", "http://127.0.0.1:5"}));
}

// ---- channels ----

TEST(DownloadChannels, MirrorsOrderAndSummary) {
  using tunnel::split_mirror_list;
  EXPECT_EQ(split_mirror_list(" https://a.example/x// , ,https://b.example/y/ "),
            (std::vector<std::string>{"https://a.example/x", "https://b.example/y"}));
  EXPECT_TRUE(split_mirror_list(" , /// ,/").empty());

  tunnel::ComponentSource comp{
      "VARO_TEST_MIRROR_X", {"https://maker.example/c"}, "f.bin", "https://github.com/o/r/f.bin"};
  auto labels = [](const std::vector<tunnel::DownloadCandidate>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs) out.push_back(c.label);
    return out;
  };
  {
    ScopedEnv e("VARO_TEST_MIRROR_X", ",");
    auto std_list = tunnel::standard_candidates(comp);
    EXPECT_EQ(labels(std_list),
              (std::vector<std::string>{"自建镜像 https://maker.example/c", "GitHub 直连", "GitHub（本机代理）",
                                        "镜像 https://gh-proxy.com", "镜像 https://ghfast.top"}));
    EXPECT_EQ(std_list[0].address, "https://maker.example/c/f.bin");
    EXPECT_EQ(std_list[3].address, "https://gh-proxy.com/https://github.com/o/r/f.bin");
    EXPECT_EQ(labels(tunnel::normalize_download_source(std_list, "  GitHub ")),
              (std::vector<std::string>{"GitHub 直连", "自建镜像 https://maker.example/c", "GitHub（本机代理）",
                                        "镜像 https://gh-proxy.com", "镜像 https://ghfast.top"}));
    for (const char* same : {"auto", "", "nonsense"})
      EXPECT_EQ(tunnel::normalize_download_source(std_list, same), std_list);
  }
  {
    ScopedEnv e("VARO_TEST_MIRROR_X", " https://m1.example/ , https://m2.example ");
    auto list = tunnel::standard_candidates(comp);
    EXPECT_EQ(list[0].address, "https://m1.example/f.bin");
    EXPECT_EQ(list[1].label, "自建镜像 https://m2.example");
    EXPECT_EQ(list[2].label, "GitHub 直连");
  }
  EXPECT_EQ(tunnel::summarize_channel_failures({}), "网络不可达");
  EXPECT_EQ(tunnel::summarize_channel_failures({"a 失败"}), "a 失败");
  EXPECT_EQ(tunnel::summarize_channel_failures({"a", "b"}), "共尝试 2 条通道，全部失败 —— a；b");
  tunnel::DownloadCandidate via_proxy{"p", "u", std::string(tunnel::kProxyMarker), "proxy"};
  EXPECT_TRUE(tunnel::resolve_attempt_proxy(via_proxy, {std::nullopt}).skip);
  EXPECT_EQ(tunnel::resolve_attempt_proxy(via_proxy, {std::nullopt, "http://127.0.0.1:7890"}).address,
            "http://127.0.0.1:7890");
  EXPECT_EQ(tunnel::status_with_reason(404), "404 Not Found");
  EXPECT_EQ(tunnel::status_with_reason(599), "<unknown status code>");
}

TEST(DownloadChannels, CancelReachesOnlyDownloadsSubscribedNow) {
  tunnel::cancel_component_downloads();  // nobody listens: nothing changes
  tunnel::CancelSubscription later;
  EXPECT_FALSE(later.fired());
  tunnel::cancel_component_downloads();
  EXPECT_TRUE(later.fired());
  tunnel::CancelSubscription after_cancel;
  EXPECT_FALSE(after_cancel.fired());
}

TEST(DownloadChannels, AProxyTheClientCannotUseGivesADirectClient) {
  EXPECT_FALSE(tunnel::build_download_client(std::string("not a proxy"))->proxy());
  EXPECT_FALSE(tunnel::build_download_client(std::string("ftp://h:1"))->proxy());
  EXPECT_EQ(tunnel::build_download_client(std::string("socks5://127.0.0.1:1080"))->proxy(), "socks5://127.0.0.1:1080");
}

// ---- archive entries ----

TEST(ArchiveEntries, PathsAndLinksMustStayInside) {
  using platform::archive::safe_entry_path;
  using platform::archive::safe_link_target;
  for (const char* ok : {"a", "a/b", "./a", "a/./b/", "bin/ffmpeg"}) EXPECT_TRUE(safe_entry_path(ok)) << ok;
  for (const char* bad : {"", ".", "./", "/etc/passwd", "../x", "a/../../x", "a/..", "a\\..\\b"})
    EXPECT_FALSE(safe_entry_path(bad)) << bad;
  EXPECT_TRUE(safe_link_target("bin/ffmpeg", "../lib/x.so"));
  EXPECT_TRUE(safe_link_target("a/b/c", "../../d"));
  EXPECT_FALSE(safe_link_target("a/b/c", "../../../d"));
  EXPECT_FALSE(safe_link_target("link", ".."));
  EXPECT_FALSE(safe_link_target("link", "/usr/bin/ffmpeg"));
}

}  // namespace
}  // namespace varo::share
