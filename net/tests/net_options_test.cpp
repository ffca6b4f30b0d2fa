// Client options against the fake world: bytes mode, https only, public addresses only (a test
// build lets mapped names through, which stand for outside hosts) and the cookie store.
#include <gtest/gtest.h>

#include "net/address_policy.hpp"
#include "net/http_client.hpp"
#include "net/tests/net_test_support.hpp"

namespace varo::net {
namespace {

TEST(AddressPolicy, PublicAddressesAndNamesOnly) {
  for (const char* a : {"127.0.0.1", "10.1.2.3", "172.16.0.1", "192.168.1.1", "169.254.169.254", "100.64.0.1",
                        "0.0.0.0", "224.0.0.1", "::1", "[::1]", "fe80::1", "fd00::1", "::ffff:127.0.0.1", "::"})
    EXPECT_FALSE(is_public_literal(a)) << a;
  for (const char* a : {"8.8.8.8", "1.1.1.1", "2606:4700::1111", "::ffff:8.8.8.8"})
    EXPECT_TRUE(is_public_literal(a)) << a;
  for (const char* h :
       {"localhost", "LOCALHOST.", "a.localhost", "127.1", "2130706433", "0x7f.1", "[::1]", "10.0.0.1", ""})
    EXPECT_FALSE(host_may_be_public(h)) << h;
  for (const char* h : {"hls.example.com", "cafe.be", "8.8.8.8", "1e100.net"}) EXPECT_TRUE(host_may_be_public(h)) << h;
}

class NetOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::isolated()) GTEST_SKIP() << "needs a private network namespace (run as root)";
    world.emplace(NET_FIXTURES_DIR);
    ::setenv("VARO_TEST_CA_FILE", world->ca_file().c_str(), 1);
    auto map = "api.example.com:80=127.0.0.1:" + std::to_string(world->http_port()) +
               ",api.example.com:443=127.0.0.1:" + std::to_string(world->https_port());
    ::setenv("VARO_TEST_HOST_MAP", map.c_str(), 1);
  }
  static ClientPtr client(ClientOptions o) { return *build_client(std::nullopt, 5, "varo-test", true, o); }
  static std::expected<HttpResponse, SendError> get(const ClientPtr& c, std::string url, std::size_t max = 1 << 20,
                                                    bool bytes = false) {
    HttpRequest r;
    r.url = std::move(url);
    r.max_body_bytes = max;
    r.bytes = bytes;
    return test::run(c->send(r));
  }
  std::size_t seen() { return world->control("/_fw/requests").size(); }
  test::CleanNetState clean;
  std::optional<test::FakeWorld> world;
};

TEST_F(NetOptions, BytesModeKeepsTheBodyAsSentAndCapsWhileReading) {
  auto c = client({});
  auto raw = get(c, "https://api.example.com/data.json?fw_body=%E4%BD%A0&fw_charset=gbk", 1 << 20, true);
  ASSERT_TRUE(raw) << raw.error().text();
  EXPECT_EQ(raw->body, "\xC4\xE3");  // GBK, not turned into UTF-8
  auto text = get(c, "https://api.example.com/data.json?fw_body=%E4%BD%A0&fw_charset=gbk");
  EXPECT_EQ(text->body, "你");
  auto big = get(c, "https://api.example.com/data.json?fw_chunked_size=1001", 1000, true);
  ASSERT_FALSE(big);
  ASSERT_TRUE(big.error().too_large);
  EXPECT_GT(big.error().too_large->length, 1000u);
  EXPECT_TRUE(get(c, "https://api.example.com/data.json?fw_chunked_size=1000", 1000, true));
}

TEST_F(NetOptions, HttpsOnlyAndPublicOnlyRefuseBeforeAskingAndAtEveryRedirect) {
  ClientOptions strict;
  strict.https_only = true;
  strict.public_only = true;
  auto c = client(strict);
  auto plain = get(c, "http://api.example.com/data.json");
  ASSERT_FALSE(plain);
  EXPECT_NE(plain.error().text().find("只允许 https 地址"), std::string::npos);
  auto local = get(c, "https://127.0.0.1:" + std::to_string(world->https_port()) + "/data.json");
  ASSERT_FALSE(local);
  EXPECT_NE(local.error().text().find("拒绝连接非公网地址"), std::string::npos);
  EXPECT_FALSE(get(c, "https://localhost:" + std::to_string(world->https_port()) + "/data.json"));
  EXPECT_EQ(seen(), 0u);
  // The mapped name stands for an outside host; its redirects are checked hop by hop.
  EXPECT_TRUE(get(c, "https://api.example.com/data.json"));
  auto followed = get(c, "https://api.example.com/to-data");
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);
  EXPECT_FALSE(get(c, "https://api.example.com/to-http"));
  auto to_local = get(c, "https://api.example.com/to-loopback");
  ASSERT_FALSE(to_local);
  EXPECT_NE(to_local.error().text().find("拒绝连接非公网地址"), std::string::npos);
  // Only the two hops that were allowed, and the refused redirects' first hops, reached the world.
  EXPECT_EQ(seen(), 5u);
}

TEST_F(NetOptions, CookieStoreKeepsWhatTheSiteSetForItsOwnClientOnly) {
  ClientOptions session;
  session.cookie_store = true;
  auto a = client(session);
  auto b = client(session);
  auto set = get(a, "https://api.example.com/session");
  ASSERT_TRUE(set);
  std::size_t cookies = 0;
  for (const auto& [name, value] : set->headers) cookies += name == "set-cookie";
  EXPECT_EQ(cookies, 2u);
  auto echo = get(a, "https://api.example.com/_fw/echo");
  ASSERT_TRUE(echo);
  auto headers = nlohmann::json::parse(echo->body)["headers"];
  ASSERT_TRUE(headers.contains("Cookie"));
  EXPECT_NE(headers["Cookie"].get<std::string>().find("sid=abc123"), std::string::npos);
  auto other = nlohmann::json::parse(get(b, "https://api.example.com/_fw/echo")->body)["headers"];
  EXPECT_FALSE(other.contains("Cookie"));
  auto shared = nlohmann::json::parse(get(client({}), "https://api.example.com/_fw/echo")->body)["headers"];
  EXPECT_FALSE(shared.contains("Cookie"));
  // A client with a cookie store is never handed out twice.
  EXPECT_NE(*shared_client(std::nullopt, 5, "varo-test", true, session),
            *shared_client(std::nullopt, 5, "varo-test", true, session));
}

}  // namespace
}  // namespace varo::net
