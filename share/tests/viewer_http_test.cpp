// The viewer server's request rules without a socket: the first look at a request, the
// Origin/Host rule, routing, the access code and the filled-in viewer page.
#include <gtest/gtest.h>

#include "share/server/http.hpp"
#include "share/server/viewer_page.hpp"

using namespace varo::share;
using namespace varo::share::server;

namespace {

ViewerServerConfig room(std::optional<std::string> code) {
  ViewerServerConfig c;
  c.room = "abc";
  c.access_code = std::move(code);
  return c;
}

TEST(ViewerHttp, FirstLookReadsLineHeadersAndUpgrade) {
  auto h = read_head(
      "GET /ws?k=x HTTP/1.1\r\nHost: 10.0.0.5:8080\r\nOrigin: http://10.0.0.5:8080\r\n"
      "Host: other\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  EXPECT_EQ(h.request_line, "GET /ws?k=x HTTP/1.1");
  EXPECT_TRUE(h.upgrade);
  EXPECT_EQ(h.host, "10.0.0.5:8080");
  EXPECT_EQ(h.origin, "http://10.0.0.5:8080");
  EXPECT_TRUE(origin_matches_host(h));
  // Without the space after the colon it is no upgrade.
  EXPECT_FALSE(read_head("GET /ws HTTP/1.1\r\nUpgrade:websocket\r\n\r\n").upgrade);
}

TEST(ViewerHttp, OriginMustNameTheHost) {
  struct Case {
    std::optional<std::string> origin, host;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"http://a.example:1", "A.Example:1", true},  // letter case does not count
      {"null", "a.example", false},
      {"http://evil.example", "a.example", false},
      {"http://a.example/path", "a.example", true},
      {std::nullopt, "a.example", true},
      {"http://evil.example", std::nullopt, true},
  };
  for (const auto& c : cases) {
    RequestHead h;
    h.origin = c.origin;
    h.host = c.host;
    EXPECT_EQ(origin_matches_host(h), c.ok) << c.origin.value_or("-") << " / " << c.host.value_or("-");
  }
}

TEST(ViewerHttp, Routes) {
  struct Case {
    std::string target;
    std::optional<std::string> code;
    std::string status;
    std::string body_has;
  };
  const std::vector<Case> cases = {
      {"/", "pw", "403 Forbidden", "访问口令不正确"},
      {"/", std::nullopt, "200 OK", "<html"},
      {"/?k=pw", "pw", "404 Not Found", "not found"},
      {"/r/abc?k=pw", "pw", "200 OK", "<html"},
      {"/r/abc?k=pw&x=1", "pw", "200 OK", "<html"},
      {"/r/abc?x=1&k=pw", "pw", "403 Forbidden", "访问口令不正确"},
      {"/r/abc?k=PW", "pw", "403 Forbidden", "访问口令不正确"},
      {"/r/abc?k=p", "pw", "403 Forbidden", "访问口令不正确"},
      {"/r?k=pw", "pw", "200 OK", "abc"},
      {"/r", "pw", "404 Not Found", "not found"},
      {"/r/ABC?k=pw", "pw", "404 Not Found", "not found"},
      {"/healthz", "pw", "200 OK", R"({"ok":true})"},
      {"/healthz?x", "pw", "404 Not Found", "not found"},
      {"/viewer-audio.js", "pw", "200 OK", ""},
      {"/ws", "pw", "404 Not Found", "not found"},
  };
  for (const auto& c : cases) {
    auto r = route(c.target, room(c.code));
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_NE(r.body.find(c.body_has), std::string::npos) << c.target;
  }
  auto health = route("/healthz", room(std::nullopt));
  EXPECT_EQ(health.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(response_head(health),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: 11\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\n\r\n");
}

TEST(ViewerHttp, TargetIsTheSecondToken) {
  EXPECT_EQ(request_target("GET /r/abc HTTP/1.1"), "/r/abc");
  EXPECT_EQ(request_target("GET\u3000/x\tHTTP/1.1"), "/x");  // any white space separates
  EXPECT_EQ(request_target("GET"), "/");
  EXPECT_EQ(request_target(""), "/");
}

TEST(ViewerHttp, PageValuesAreEscapedForWhereTheyStand) {
  const std::string page =
      render_page(viewer_page_template(), "abc", ice_servers_json({" stun:a:3478 ", "", "stun:b:3478"}));
  for (const char* placeholder : {"__ROOM__", "__ROOM_PATH__", "__ICE_SERVERS__"})
    EXPECT_EQ(page.find(placeholder), std::string::npos) << placeholder;
  EXPECT_NE(page.find(R"([{"urls":["stun:a:3478"]},{"urls":["stun:b:3478"]}])"), std::string::npos);
  EXPECT_EQ(ice_servers_json({}), "[]");

  const std::string tpl =
      "<title>__ROOM__</title><script>var r=\"__ROOM__\";var p=\"__ROOM_PATH__\";var i=__ICE_SERVERS__;</script><p>__ROOM__</p>";
  const std::string hostile =
      render_page(tpl, "</script><img src=x onerror=alert(1)>\"'\\__ICE_SERVERS__", R"(["</script>"])");
  EXPECT_EQ(
      hostile,
      "<title>&lt;/script&gt;&lt;img src=x onerror=alert(1)&gt;&quot;&#39;\\__ICE_SERVERS__</title>"
      "<script>var r=\"\\u003c/script\\u003e\\u003cimg src\\u003dx onerror\\u003dalert\\u00281\\u0029\\u003e\\u0022"
      "\\u0027\\u005c__ICE_SERVERS__\";var p=\"/r/\\u003c/script\\u003e\\u003cimg src\\u003dx onerror\\u003dalert"
      "\\u00281\\u0029\\u003e\\u0022\\u0027\\u005c__ICE_SERVERS__\";var i=[\"\\u003c/script\\u003e\"];</script>"
      "<p>&lt;/script&gt;&lt;img src=x onerror=alert(1)&gt;&quot;&#39;\\__ICE_SERVERS__</p>");
}

TEST(ViewerHttp, AccessCodeTakesTheFirstKOnly) {
  EXPECT_TRUE(access_allowed("/anything", std::nullopt));
  EXPECT_TRUE(access_allowed("/r/a?k=x1", std::string("x1")));
  EXPECT_FALSE(access_allowed("/r/a?k=x1x", std::string("x1")));
  EXPECT_FALSE(access_allowed("/r/a", std::string("x1")));
  EXPECT_FALSE(access_allowed("/r/a?k=%78%31", std::string("x1")));  // nothing is decoded
}

}  // namespace

// Icons are the page's own drawings: a viewer without an emoji font sees no empty boxes.
TEST(ViewerHttp, PageDrawsItsIconsWithoutEmoji) {
  const std::string page = render_page(viewer_page_template(), "abc", "[]");
  for (const std::string_view text : {std::string_view(page), viewer_sound_script(), viewer_audio_script()}) {
    for (std::size_t i = 0; i + 1 < text.size(); ++i)
      ASSERT_FALSE(static_cast<unsigned char>(text[i]) == 0xF0 && static_cast<unsigned char>(text[i + 1]) == 0x9F)
          << "a character from the emoji planes at byte " << i;
    EXPECT_EQ(text.find("&#x1F"), std::string::npos);
    EXPECT_EQ(text.find("\\u{1F"), std::string::npos);
  }
  EXPECT_NE(page.find(R"(<button type="button" id="muteBtn")"), std::string::npos);
  EXPECT_NE(page.find("class=\"ico-off\""), std::string::npos);
}
