// The route fetch against real servers on loopback: the fake world (HTTP and HTTPS with a test CA),
// tinyproxy and microsocks, all inside this test's own network namespace.
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/text.hpp"
#include "net/http_client.hpp"
#include "net/proxy.hpp"
#include "net/request_helpers.hpp"
#include "net/route_fetch.hpp"
#include "net/tests/net_test_support.hpp"

namespace varo::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kUa = "varo-test";

class NetFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::isolated()) GTEST_SKIP() << "needs a private network namespace (run as root)";
    world.emplace(NET_FIXTURES_DIR);
    ::setenv("VARO_TEST_CA_FILE", world->ca_file().c_str(), 1);
    map_hosts(world->http_port(), world->https_port());
  }

  static void map_hosts(std::uint16_t http, std::uint16_t https) {
    auto map = fmt::format(
        "api.example.com:80=127.0.0.1:{0},api.example.com:443=127.0.0.1:{1},"
        "relay.example.com:80=127.0.0.1:{0},relay.example.com:443=127.0.0.1:{1}",
        http, https);
    ::setenv("VARO_TEST_HOST_MAP", map.c_str(), 1);
  }

  // Requests the fake world received for one path.
  std::vector<nlohmann::ordered_json> requests_for(const std::string& path) {
    std::vector<nlohmann::ordered_json> out;
    for (auto& r : world->control("/_fw/requests"))
      if (r["path"] == path) out.push_back(r);
    return out;
  }

  static RouteRequest get(std::string url, std::uint64_t timeout = 5, std::size_t max = 1 << 20) {
    RouteRequest r;
    r.url = std::move(url);
    r.user_agent = kUa;
    r.timeout_secs = timeout;
    r.max_body_bytes = max;
    r.compress = true;
    return r;
  }

  test::CleanNetState clean;
  std::optional<test::FakeWorld> world;
};

TEST_F(NetFetch, AnswersFromTheFakeWorldWithDecodingOverOneRoute) {
  auto routes = test::run(proxy_candidates());
  ASSERT_EQ(routes, std::vector<Route>{Route{}});
  const std::string json = test::read_file(std::string(NET_FIXTURES_DIR) + "/api.example.com/data.json");
  const std::string page = test::read_file(std::string(NET_FIXTURES_DIR) + "/api.example.com/page.html");
  struct Case {
    std::string url;
    std::uint16_t status;
    std::string body;
  };
  const Case cases[] = {
      {"https://api.example.com/data.json", 200, json},
      {"http://api.example.com/data.json?fw_gzip=1", 200, json},
      {"https://api.example.com/data.json?fw_br=1", 200, json},
      {"http://api.example.com/page.html?fw_charset=gbk", 200, page},
      {"https://api.example.com/page.html?fw_charset=gbk&fw_gzip=1", 200, page},
      {"http://api.example.com/missing", 404, "not found"},
      {"http://api.example.com/data.json?fw_status=500", 500, json},
  };
  for (const auto& c : cases) {
    auto r = test::run(fetch_via_routes(get(c.url)));
    ASSERT_TRUE(r) << c.url << ": " << r.error().message;
    EXPECT_EQ(r->status, c.status) << c.url;
    EXPECT_EQ(r->body, c.body) << c.url;
  }
  auto ds = test::run(fetch_data_source("https://api.example.com/data.json", 1 << 20));
  EXPECT_EQ(ds.value_or(""), json);
  auto no_content = test::run(fetch_data_source("https://api.example.com/data.json?fw_status=204", 1 << 20));
  ASSERT_FALSE(no_content);
  EXPECT_EQ(no_content.error(), "数据源请求失败（HTTP 204 No Content）");

  // Verification stays on: without the test CA the same server is refused.
  ::unsetenv("VARO_TEST_CA_FILE");
  auto untrusted = test::run(fetch_via_routes(get("https://api.example.com/data.json")));
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().message.starts_with("网络：请求失败：连接失败（https://api.example.com/data.json）"))
      << untrusted.error().message;
}

TEST_F(NetFetch, StoppedServerGivesTheFailureTextWithoutRouteCount) {
  world->stop();
  auto started = Clock::now();
  auto r = test::run(fetch_via_routes_default("http://api.example.com/data.json", {}, kUa, std::nullopt, 5, 1024));
  ASSERT_FALSE(r);
  EXPECT_GE(Clock::now() - started, kRetryDelay);  // refused once, retried once
  const auto& text = r.error().message;
  EXPECT_TRUE(text.starts_with("网络：请求失败：连接失败（http://api.example.com/data.json）：")) << text;
  EXPECT_TRUE(test::without_hint(text).ends_with("（重试仍失败）")) << text;
  EXPECT_EQ(text.find("共尝试"), std::string::npos);
  EXPECT_TRUE(r.error().transport_only);
}

TEST_F(NetFetch, BodyLimitsRefuseWithoutRetryAndAcceptExactSize) {
  constexpr std::size_t max = 1000;
  struct Case {
    std::string query;
    std::optional<std::string> refusal;  // none: accepted
  };
  const Case cases[] = {
      {"fw_size=1001", "网络：请求失败：响应体过大（1001 字节，上限 1000），拒绝读取"},
      {"fw_chunked_size=1001", "网络：请求失败：响应体过大（1001 字节，上限 1000），拒绝读取"},
      {"fw_chunked_size=10000000", std::nullopt},  // checked below: refused while reading
      {"fw_size=1000", std::nullopt},
  };
  for (const auto& c : cases) {
    world->control("/_fw/clear");
    auto r = test::run(fetch_via_routes(get("http://api.example.com/big?" + c.query, 5, max)));
    EXPECT_EQ(requests_for("/big").size(), 1u) << c.query;
    if (c.query == "fw_size=1000") {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->body.size(), max);
      continue;
    }
    ASSERT_FALSE(r) << c.query;
    EXPECT_FALSE(r.error().transport_only);
    if (c.refusal) {
      EXPECT_EQ(test::without_hint(r.error().message), *c.refusal);
    } else {
      EXPECT_TRUE(r.error().message.starts_with("网络：请求失败：响应体过大（")) << r.error().message;
    }
  }
  // A GBK body of fewer bytes than the limit can still decode to more.
  auto grown = test::run(fetch_via_routes(get("http://api.example.com/page.html?fw_charset=gbk", 5, 50)));
  ASSERT_FALSE(grown);
  EXPECT_TRUE(grown.error().message.starts_with("网络：请求失败：响应体过大（")) << grown.error().message;
}

TEST_F(NetFetch, RetriesOnceOnlyAfterConnectionTimeOutOrBodyErrors) {
  struct Case {
    std::string query;
    std::size_t sends;
    std::string detail_start;
    bool retried;
  };
  const Case cases[] = {
      {"fw_reset_body=1", 2, "网络：请求失败：读取响应体失败（", true},
      {"fw_hang=1", 2, "网络：请求失败：请求超时（", true},
      {"fw_reset=1", 1, "网络：请求失败：发送请求失败（", false},
  };
  for (const auto& c : cases) {
    world->control("/_fw/clear");
    auto started = Clock::now();
    auto r = test::run(fetch_via_routes(get("http://api.example.com/data.json?" + c.query, 1)));
    ASSERT_FALSE(r) << c.query;
    // No attempt outlives its time-out: two attempts and the pause at most.
    EXPECT_LT(Clock::now() - started, 2 * 1s + kRetryDelay + 1500ms) << c.query;
    EXPECT_EQ(requests_for("/data.json").size(), c.sends) << c.query;
    const auto text = test::without_hint(r.error().message);
    EXPECT_TRUE(text.starts_with(c.detail_start)) << text;
    EXPECT_EQ(text.ends_with("（重试仍失败）"), c.retried) << text;
    EXPECT_TRUE(r.error().transport_only);
    ASSERT_TRUE(r.error().first_error);
  }
}

TEST_F(NetFetch, BlockPageIsAFailureOfItsRoute) {
  auto req = get("http://api.example.com/data.json?fw_block=1");
  req.is_blocked_page = [](std::uint16_t status, const std::string& body) {
    return status == 403 && body.find("You've Been Blocked") != std::string::npos;
  };
  auto r = test::run(fetch_via_routes(req));
  ASSERT_FALSE(r);
  EXPECT_EQ(test::without_hint(r.error().message), "网络：响应被拦截（WAF/反爬页）");
  EXPECT_FALSE(r.error().transport_only);
}

TEST_F(NetFetch, ClientsThatCannotBeBuiltSendNothing) {
  testing::fail_client_builds(true);
  auto r = test::run(fetch_via_routes(get("http://api.example.com/data.json")));
  testing::fail_client_builds(false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("网络：客户端初始化失败：")) << r.error().message;
  EXPECT_FALSE(r.error().transport_only);
  EXPECT_TRUE(requests_for("/data.json").empty());
}

// Direct route hanging, a local proxy on a probed port: the proxy's answer comes without waiting
// for the direct time-out, and the losing direct connection is closed.
TEST_F(NetFetch, ProxyAnswersWhileDirectRouteHangsAndTheLoserIsClosed) {
  test::FakeWorld hanging(NET_FIXTURES_DIR);
  hanging.control("/_fw/set?path=/data.json&fw_hang=1");
  map_hosts(hanging.http_port(), hanging.https_port());
  world->control("/_fw/set?path=/data.json&fw_delay_ms=300");  // the direct request is surely out
  test::Tinyproxy proxy(7890, world->http_port());

  auto started = Clock::now();
  auto r = test::run(fetch_via_routes_default("http://api.example.com/data.json", {}, kUa, std::nullopt, 10, 1 << 20));
  auto took = Clock::now() - started;
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("世界"), std::string::npos);
  EXPECT_LT(took, 5s);  // the direct route alone would take two 10 s attempts
  EXPECT_EQ(hanging.control("/_fw/requests").size(), 1u);
  bool closed = false;
  for (auto deadline = Clock::now() + 5s; Clock::now() < deadline && !closed; std::this_thread::sleep_for(20ms))
    closed = hanging.control("/_fw/stats")["hanging"] == 0;
  EXPECT_TRUE(closed) << "the losing direct connection is still open";

  // The same with a host name nothing here can resolve: only the proxy knows the way.
  ::unsetenv("VARO_TEST_HOST_MAP");
  auto r2 = test::run(fetch_via_routes_default("http://api.example.com/data.json", {}, kUa, std::nullopt, 10, 1 << 20));
  ASSERT_TRUE(r2) << r2.error().message;
  EXPECT_EQ(r2->status, 200);
}

TEST_F(NetFetch, AllRoutesDeadCountsRoutesAndHidesSecrets) {
  const auto dead = test::dead_port();
  ASSERT_TRUE(set_custom_proxy(fmt::format("http://user:pa55word@127.0.0.1:{}", dead)));
  map_hosts(test::dead_port(), test::dead_port());
  const std::string url = "http://api.example.com/data.json?key=SECRET&b=1";
  for (bool one_at_a_time : {false, true}) {
    auto req = get(url);
    req.one_at_a_time = one_at_a_time;
    auto r = test::run(fetch_via_routes(req));
    ASSERT_FALSE(r);
    const auto& text = r.error().message;
    EXPECT_NE(text.find("key=***&b=1"), std::string::npos) << text;
    EXPECT_NE(test::without_hint(text).find("（重试仍失败）（共尝试 2 条通道均失败）"), std::string::npos) << text;
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_EQ(text.find("pa55word"), std::string::npos) << text;
    EXPECT_TRUE(r.error().transport_only);
    if (one_at_a_time) {
      // Route by route, the proxy is the last to fail.
      EXPECT_TRUE(text.starts_with(fmt::format("代理(http://user:***@127.0.0.1:{})：请求失败：连接失败（", dead)))
          << text;
    }
  }
}

TEST_F(NetFetch, RelayCarriesKeyQueryAndAgentAndRefusesOversizeOnce) {
  auto ok = test::run(fetch_via_relay("K3Y", {{"player", "Wraith Main"}, {"platform", "PC"}},
                                      "https://relay.example.com/mozambique", 10ms));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->status, 200);
  EXPECT_NE(ok->body.find("Wraith Main"), std::string::npos);
  auto seen = requests_for("/mozambique");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["target"], "/mozambique?auth=K3Y&player=Wraith+Main&platform=PC");
  EXPECT_EQ(seen[0]["headers"]["User-Agent"], "VaroVodorez/0.1");

  world->control("/_fw/clear");
  auto bare = test::run(fetch_via_relay("K3Y", {}, "https://relay.example.com/mozambique", 0ms));
  ASSERT_TRUE(bare);
  EXPECT_EQ(requests_for("/mozambique").at(0)["target"], "/mozambique?auth=K3Y");

  world->control("/_fw/clear");
  world->control("/_fw/set?path=/mozambique&fw_size=8388609");
  auto big = test::run(fetch_via_relay("K3Y", {{"player", "x"}}, "https://relay.example.com/mozambique", 0ms));
  ASSERT_FALSE(big);
  EXPECT_EQ(test::without_hint(big.error().message),
            "网络：请求失败：响应体过大（8388609 字节，上限 8388608），拒绝读取");
  EXPECT_EQ(requests_for("/mozambique").size(), 1u);
  EXPECT_EQ(big.error().message.find("K3Y"), std::string::npos);

  // The relay's failure texts mask the key that travels in its URL.
  world->stop();
  auto down = test::run(fetch_via_relay("K3Y", {{"b", "1"}}, "https://relay.example.com/mozambique", 0ms));
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().message.find("auth=***&b=1"), std::string::npos) << down.error().message;
  EXPECT_EQ(down.error().message.find("K3Y"), std::string::npos);
}

TEST_F(NetFetch, RouteListHoldsCustomSystemAndLocalProxiesOnce) {
  test::Tinyproxy http_proxy(7890, world->http_port());
  test::Microsocks socks(1080);
  ASSERT_TRUE(set_custom_proxy("127.0.0.1:7890"));
  ::setenv("https_proxy", " socks=127.0.0.1:3128 ", 1);
  auto routes = test::run(proxy_candidates());
  ::unsetenv("https_proxy");
  const std::vector<Route> expected{Route{}, Route{"http://127.0.0.1:7890"}, Route{"http://127.0.0.1:3128"},
                                    Route{"socks5://127.0.0.1:1080"}};
  EXPECT_EQ(routes, expected);

  // Both kinds of local proxy carry requests (the socks client resolves names itself).
  for (const char* proxy : {"http://127.0.0.1:7890", "socks5://127.0.0.1:1080"}) {
    auto client = shared_client(std::string(proxy), 5, kUa, true);
    ASSERT_TRUE(client);
    HttpRequest req{.url = "https://api.example.com/data.json", .max_body_bytes = 1 << 20};
    auto r = test::run((*client)->send(req));
    ASSERT_TRUE(r) << proxy << ": " << r.error().text();
    EXPECT_EQ(r->status, 200) << proxy;
  }
}

TEST_F(NetFetch, PostGoesRouteByRouteAndIsNotRetriedAfterABodyError) {
  test::Tinyproxy proxy(7890, world->http_port());
  auto req = get("http://api.example.com/submit?fw_reset_body=1&fw_body=answer");
  req.json_body = nlohmann::ordered_json{{"a", 1}};
  auto r = test::run(fetch_via_routes(req));
  ASSERT_FALSE(r);
  auto seen = requests_for("/submit");
  ASSERT_EQ(seen.size(), 2u);  // one per route, none repeated
  for (auto& s : seen) {
    EXPECT_EQ(s["method"], "POST");
    EXPECT_EQ(s["body"], R"({"a":1})");
    EXPECT_EQ(s["headers"]["Content-Type"], "application/json");
  }
  EXPECT_TRUE(r.error().message.starts_with("代理(http://127.0.0.1:7890)：请求失败：读取响应体失败（"))
      << r.error().message;

  // A working route answers the POST.
  auto ok = get("http://api.example.com/submit?fw_body=thanks");
  ok.json_body = nlohmann::ordered_json{{"a", 2}};
  auto answered = test::run(fetch_via_routes(ok));
  ASSERT_TRUE(answered) << answered.error().message;
  EXPECT_EQ(answered->body, "thanks");
}

TEST_F(NetFetch, SharedClientFetchIgnoresEveryProxy) {
  test::Tinyproxy proxy(7890, world->http_port());
  ASSERT_TRUE(set_custom_proxy("127.0.0.1:7890"));
  auto direct = test::run(fetch_on_shared_client("http://api.example.com/data.json", kUa, 5, 1 << 20));
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(direct->status, 200);
  map_hosts(test::dead_port(), test::dead_port());
  auto blocked = test::run(fetch_on_shared_client("http://api.example.com/data.json", kUa, 5, 1 << 20));
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("请求失败：连接失败（")) << blocked.error();
  EXPECT_TRUE(blocked.error().ends_with("（重试仍失败）")) << blocked.error();
}

// The caller stops waiting for the relay (as the statistics lookup does when its own query wins).
runtime::Task<bool> relay_outlived_by(std::string url, std::chrono::milliseconds wait) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (fetch_via_relay("K3Y", {}, std::move(url), 0ms) || runtime::sleep_for(wait));
  co_return r.index() == 1;
}

TEST_F(NetFetch, DroppingTheCallCancelsEveryAttemptAndClosesItsConnection) {
  world->control("/_fw/set?path=/mozambique&fw_hang=1");
  EXPECT_TRUE(test::run(relay_outlived_by("https://relay.example.com/mozambique", 500ms)));
  EXPECT_EQ(requests_for("/mozambique").size(), 1u);
  bool closed = false;
  for (auto deadline = Clock::now() + 5s; Clock::now() < deadline && !closed; std::this_thread::sleep_for(20ms))
    closed = world->control("/_fw/stats")["hanging"] == 0;
  EXPECT_TRUE(closed) << "the dropped attempt's connection is still open";
}

// A download's road: the body goes to the caller's sink as it arrives (past the size limit, which
// is for bodies kept in memory), the sink can end it, and a caller's cancel ends even a transfer
// that receives nothing.
TEST_F(NetFetch, BodySinkTakesEveryBlockAndCancelEndsAHangingTransfer) {
  auto client = build_client(std::nullopt, 30, kUa, false);
  ASSERT_TRUE(client) << client.error();
  struct Case {
    std::string path;
    bool sink_refuses = false;
    bool cancel = false;
    std::optional<ErrorKind> failure;  // none: answered
  };
  const Case cases[] = {
      {"/data.json?fw_size=300000", false, false, std::nullopt},
      {"/data.json?fw_chunked_size=300000", false, false, std::nullopt},
      {"/data.json?fw_size=300000", true, false, ErrorKind::Body},
      {"/hang?fw_hang=1", false, true, ErrorKind::Aborted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::uint64_t received = 0;
    std::uint16_t seen_status = 0;
    HttpRequest req;
    req.url = "http://api.example.com" + c.path;
    req.max_body_bytes = 10;
    req.bytes = true;
    req.on_body = [&](std::uint16_t status, std::optional<std::uint64_t>, std::string_view block) {
      seen_status = status;
      received += block.size();
      return !c.sink_refuses;
    };
    std::atomic<bool> cancel{false};
    if (c.cancel) req.cancelled = [&] { return cancel.load(); };
    std::thread canceller;
    if (c.cancel)
      canceller = std::thread([&] {
        // Once the fake world holds the request, so that the cancel meets a transfer under way.
        for (auto deadline = Clock::now() + 10s; Clock::now() < deadline; std::this_thread::sleep_for(20ms))
          if (world->control("/_fw/stats")["hanging"] != 0) break;
        cancel = true;
      });
    auto r = test::run((*client)->send(req));
    if (canceller.joinable()) canceller.join();
    if (!c.failure) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(seen_status, 200);
      EXPECT_EQ(received, 300000u);
      EXPECT_TRUE(r->body.empty());
      continue;
    }
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().client);
    EXPECT_EQ(r.error().client->kind, *c.failure) << r.error().text();
  }
}

// The proxy commands as a user reaches them: through the dispatcher, in a separate process.
TEST(ProxyCommandsEndToEnd, VaroInvokeStoresReadsRefusesAndRemovesTheProxy) {
  if (!test::isolated()) GTEST_SKIP() << "needs a private network namespace (run as root)";
  test::CleanNetState clean;
  const auto file = clean.local.path / "com.varotoolkit.desktop" / "net.json";
  auto invoke = [&](std::vector<std::string> args) {
    process::Spec spec;
    spec.program = VARO_INVOKE_BIN;
    spec.args = std::move(args);
    spec.env_set = {{"LOCALAPPDATA", clean.local.path.string()}};
    auto out = process::run(spec, 30s);
    EXPECT_TRUE(out) << (out ? "" : out.error());
    return out ? std::make_pair(out->exit_code, std::string(text::trim_ascii(out->out)))
               : std::make_pair(-1, std::string());
  };
  EXPECT_EQ(invoke({"get_custom_proxy"}), std::make_pair(0, std::string(R"("")")));
  EXPECT_EQ(invoke({"set_custom_proxy", R"({"proxy":" 127.0.0.1:7897 "})"}), std::make_pair(0, std::string("null")));
  EXPECT_EQ(test::read_file(file), "http://127.0.0.1:7897");
  EXPECT_EQ(invoke({"get_custom_proxy"}), std::make_pair(0, std::string(R"("http://127.0.0.1:7897")")));
  EXPECT_EQ(invoke({"set_custom_proxy", R"({"proxy":"ftp://127.0.0.1:21"})"}),
            std::make_pair(1, std::string(R"("代理地址需以 http:// 或 socks5:// 开头，例如 http://127.0.0.1:7897")")));
  EXPECT_EQ(test::read_file(file), "http://127.0.0.1:7897");

  // This process reads what the command stored into its route list.
  auto routes = test::run(proxy_candidates());
  EXPECT_EQ(routes, (std::vector<Route>{Route{}, Route{"http://127.0.0.1:7897"}}));

  EXPECT_EQ(invoke({"set_custom_proxy", R"({"proxy":"   "})"}), std::make_pair(0, std::string("null")));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(invoke({"get_custom_proxy"}), std::make_pair(0, std::string(R"("")")));
}

}  // namespace
}  // namespace varo::net
