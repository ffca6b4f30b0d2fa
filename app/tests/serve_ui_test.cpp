#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "app/serve_ui.hpp"
#include "core/testing/bridge_error.hpp"
#include "core/testing/temp_dir.hpp"

namespace varo::app::serve_ui {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using json = nlohmann::ordered_json;

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
  json as_json() const { return json::parse(body, nullptr, false); }
};

Reply request(std::uint16_t port, http::verb verb, const std::string& target, const std::string& body = "",
              const std::string& token = "") {
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  sock.connect({asio::ip::make_address("127.0.0.1"), port});
  http::request<http::string_body> req(verb, target, 11);
  req.set(http::field::host, "127.0.0.1");
  if (!token.empty()) req.set("X-Varo-Token", token);
  if (!body.empty()) req.set(http::field::content_type, "application/json");
  req.body() = body;
  req.prepare_payload();
  http::write(sock, req);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(sock, buf, res);
  Reply r{static_cast<int>(res.result_int()), {}, res.body()};
  for (const auto& f : res) r.headers[std::string(f.name_string())] = std::string(f.value());
  return r;
}

class ServeUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("LOCALAPPDATA", (dir_ / "local").c_str(), 1);
    ::setenv("APPDATA", (dir_ / "roaming").c_str(), 1);
    std::ofstream(dir_ / "fixtures.json") << R"({
      "news_article": {"value": {"items": [{"title": "夹具新闻"}]}, "replace": true},
      "news_zh": {"error": "Error: 接口降级", "replace": true},
      "maprotation": {"value": {"map": "worldsedge"}, "replace": true},
      "logs_info": {"value": "fixtures never replace a built command"}
    })";
    Options o;
    o.fixtures = dir_ / "fixtures.json";
    server_ = std::make_unique<Server>(o);
    auto port = server_->start();
    ASSERT_TRUE(port) << port.error();
    port_ = *port;
  }
  void TearDown() override { server_.reset(); }

  Reply invoke(const json& body, const std::string& token) {
    return request(port_, http::verb::post, "/__varo/invoke", body.dump(), token);
  }

  testing::TempDir dir_;
  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
};

TEST_F(ServeUiTest, PagesAndPictures) {
  std::string first_policy;
  for (const char* path : {"/", "/index.html", "/some/unknown/path"}) {
    auto r = request(port_, http::verb::get, path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.headers["Content-Type"], "text/html") << path;
    EXPECT_NE(r.body.find("<div id=\"app\"></div>"), std::string::npos) << path;
    ASSERT_NE(r.headers["Content-Security-Policy"].find("'nonce-"), std::string::npos) << path;
    EXPECT_NE(r.headers["Content-Security-Policy"], first_policy) << "nonce reused at " << path;
    first_policy = r.headers["Content-Security-Policy"];
  }
  auto webp = request(port_, http::verb::get, "/img/maps/worldsedge.webp");
  EXPECT_EQ(webp.status, 200);
  EXPECT_EQ(webp.headers["Content-Type"], "image/webp");
  EXPECT_EQ(webp.body.substr(8, 4), "WEBP");
}

TEST_F(ServeUiTest, CommandsNeedTheToken) {
  json call{{"cmd", "logs_info"}, {"args", json::object()}};
  for (const std::string& token : {std::string(), std::string("wrong"), server_->token() + "x"}) {
    auto r = invoke(call, token);
    EXPECT_EQ(r.status, 403) << "token '" << token << "'";
    EXPECT_EQ(r.as_json().value("ok", true), false);
  }
  for (const char* path : {"/__varo/events?after=0", "/__varo/test/calls"})
    EXPECT_EQ(request(port_, http::verb::get, path).status, 403) << path;
  // Refused calls are not recorded.
  auto calls = request(port_, http::verb::get, "/__varo/test/calls", "", server_->token()).as_json();
  EXPECT_TRUE(calls["calls"].empty());
}

TEST_F(ServeUiTest, RealDispatcherFixturesAndRecording) {
  const std::string& token = server_->token();
  auto info = invoke({{"cmd", "logs_info"}, {"args", json::object()}}, token).as_json();
  ASSERT_EQ(info.value("ok", false), true) << info;
  EXPECT_TRUE(info["value"].contains("path"));
  EXPECT_TRUE(info["value"]["size"].is_number());

  auto news = invoke({{"cmd", "news_article"}, {"args", {{"slug", "k"}}}}, token).as_json();
  EXPECT_EQ(news["value"]["items"][0]["title"], "夹具新闻");
  auto failed = invoke({{"cmd", "news_zh"}, {"args", json::object()}}, token).as_json();
  EXPECT_EQ(failed.value("ok", true), false);
  EXPECT_EQ(failed["error"], "Error: 接口降级");
  // A built command's fixture stands in for it only when it says so.
  auto rotation = invoke({{"cmd", "maprotation"}, {"args", {{"key", "k"}}}}, token).as_json();
  EXPECT_EQ(rotation["value"]["map"], "worldsedge");
  // No fixture: the dispatcher's own answer for a command without a handler, after checking args.
  auto bad = invoke({{"cmd", "logs_tail"}, {"args", {{"maxBytes", "many"}}}}, token).as_json();
  EXPECT_EQ(bad.value("ok", true), false);
  auto unknown = invoke({{"cmd", "no_such_command"}, {"args", json::object()}}, token).as_json();
  EXPECT_EQ(unknown["error"], "Command no_such_command not found");
  auto version = invoke({{"cmd", "plugin:app|version"}}, token).as_json();
  EXPECT_EQ(version["value"], "0.3.43");

  auto calls = request(port_, http::verb::get, "/__varo/test/calls", "", token).as_json()["calls"];
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[1], (json{{"cmd", "news_article"}, {"args", {{"slug", "k"}}}}));
  EXPECT_EQ(calls[4]["args"], (json{{"maxBytes", "many"}}));
}

TEST_F(ServeUiTest, EventsReachTheLongPoll) {
  const std::string& token = server_->token();
  ASSERT_EQ(request(port_, http::verb::post, "/__varo/test/emit",
                    R"({"event":"app-window-visibility","payload":false})", token)
                .status,
            200);
  auto batch = request(port_, http::verb::get, "/__varo/events?after=0", "", token).as_json();
  ASSERT_EQ(batch["events"].size(), 1u);
  EXPECT_EQ(batch["events"][0], (json{{"event", "app-window-visibility"}, {"payload", false}}));
  EXPECT_EQ(batch["next"], 1);
}

// A body over the limit gets 413 and a text (not a dropped connection); arguments nested beyond
// the limit get the argument error; the server answers the next call as before.
TEST_F(ServeUiTest, OversizedBodyAndDeepNestingGetTheirAnswers) {
  const std::string& token = server_->token();
  const std::string big = R"({"cmd":"logs_info","args":{"pad":")" + std::string(97 << 20, 'x') + R"("}})";
  auto r = request(port_, http::verb::post, "/__varo/invoke", big, token);
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.as_json().value("error", ""), "请求体过大：上限为 100663296 字节");

  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto d = request(port_, http::verb::post, "/__varo/invoke",
                   R"({"cmd":"set_watchdog_enabled","args":{"enabled":)" + deep + "}}", token);
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.as_json().value("error", ""),
            varo::testing::bridge_error(
                "invalid args `enabled` for command `set_watchdog_enabled`: recursion limit exceeded"));
  EXPECT_EQ(request(port_, http::verb::post, "/__varo/test/fixtures", R"({"x":{"value":)" + deep + "}}", token).status,
            400);

  EXPECT_EQ(invoke({{"cmd", "logs_info"}, {"args", json::object()}}, token).as_json().value("ok", false), true);
}

TEST(ServeUiListen, AddressForms) {
  auto ok = parse_listen("127.0.0.1:0");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, "127.0.0.1");
  EXPECT_EQ(ok->second, 0);
  auto v6 = parse_listen("[::1]:8080");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->first, "::1");
  EXPECT_EQ(v6->second, 8080);
  for (const char* bad : {"127.0.0.1", "127.0.0.1:", ":80", "127.0.0.1:99999", "127.0.0.1:8x"})
    EXPECT_FALSE(parse_listen(bad)) << bad;

  Options o;
  o.host = "0.0.0.0";
  Server s(o);
  auto r = s.start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "只允许监听回环地址：0.0.0.0");
}

}  // namespace
}  // namespace varo::app::serve_ui
