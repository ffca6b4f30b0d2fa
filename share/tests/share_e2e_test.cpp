// Screen sharing as a new user runs it: the varo-share program started from a request file, the
// real capture helper and the in-process capture on a private X desktop with a moving test window,
// viewers on loopback through curl and a WebSocket client.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "core/testing/temp_dir.hpp"
#include "media/tests/x_desktop.hpp"
#include "share/tests/ws_client.hpp"

using namespace varo;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;
using media::e2e::wait_until;
namespace vt = varo::testing;

namespace {

// Set up once for the whole program and shared by its tests. The desktop must be up before the
// window can open, and the window is waited for because its process starts before it shows.
// TearDown goes the other way round.
struct Desktop : ::testing::Environment {
  void SetUp() override {
    auto started = desktop.start();
    ASSERT_TRUE(started) << started.error();
    window = media::e2e::start_test_window("T", 40, 40, 640, 360);
    ASSERT_TRUE(wait_until([] { return media::e2e::find_window("T").has_value(); }, media::e2e::kWindowShows));
  }
  void TearDown() override {
    window.kill();
    desktop.stop();
  }
  media::e2e::XDesktop desktop;
  process::Child window;
};
// ShareRun reads the display name through this pointer. The test framework owns the registered
// object and deletes it, so nothing here may.
Desktop* g_desktop = nullptr;
// Registered during static initialisation, which is before the tests run. The assignment sits
// inside the call so that one object serves both the framework and the pointer.
[[maybe_unused]] auto* const kEnv = ::testing::AddGlobalTestEnvironment(g_desktop = new Desktop);

// Processes of this test's helpers: the capture helper's image name and our private app folder.
std::vector<int> helpers_of(const vt::TempDir& home) {
  std::vector<int> out;
  for (int pid : process::all_pids()) {
    // The cheap name test comes first, so the environment is read only for processes with the
    // helper's image name.
    if (process::image_name(pid).value_or("") != "lumo-capture") continue;
    std::ifstream env("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
    // ShareRun sets this variable and the helper inherits it, so shares with another folder aren't
    // counted. An environment that can't be read gives an empty text and doesn't match.
    if (all.find("LOCALAPPDATA=" + (home.path() / "local").string()) != std::string::npos) out.push_back(pid);
  }
  return out;
}

// One run of varo-share, talked to through its standard input and output lines.
class ShareRun {
 public:
  // Writes the request to a file with a new number, starts the program on it and collects its
  // output from then on. The folder can be used by several runs in turn, as the failure test does.
  ShareRun(const vt::TempDir& home, const json& request, std::vector<std::pair<std::string, std::string>> env = {}) {
    const auto file = home / ("request-" + std::to_string(++count_) + ".json");
    vt::write_file(file, request.dump());
    process::Spec s{.program = VARO_SHARE_TOOL, .args = {file.string(), "--stand-in-peers"}};
    s.env_set = {{"LOCALAPPDATA", (home.path() / "local").string()},
                 {"APPDATA", (home.path() / "roaming").string()},
                 {"VARO_SHARE_CAPTURE_EXE", LUMO_CAPTURE},
                 {"DISPLAY", g_desktop->desktop.display}};
    for (auto& e : env) s.env_set.push_back(e);
    // Only standard output has a reader. A piped error output that nobody drains could fill up and
    // block the program.
    s.pipe_stderr = false;
    auto c = process::spawn(s);
    EXPECT_TRUE(c) << c.error();
    child_ = std::move(*c);
    // Started after child_ is set, since it reads that child's descriptor. It drains the output
    // all the time, so the program never waits on a full pipe, and ends when the read reports end
    // of file or an error.
    reader_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        const ssize_t n = ::read(child_.stdout_fd(), buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lk(mu_);
        out_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  ~ShareRun() {
    // Ended as a user ends it, so the share cleans up after itself.
    if (child_.running()) {
      // The interrupt gets 10 s to work before the kill.
      interrupt();
      if (!wait(10s)) child_.kill();
    }
    // Joined only after the child has ended, because the thread leaves its loop when the output
    // closes. A thread still joinable at destruction would terminate the whole test program.
    if (reader_.joinable()) reader_.join();
  }
  // The first line starting with `prefix` after the `skip` earlier ones.
  std::optional<std::string> line(const std::string& prefix, std::chrono::milliseconds limit = 20s,
                                  std::size_t skip = 0) {
    std::optional<std::string> found;
    // Each poll scans the collected output from the start, so the position and the number of
    // matches begin at zero again. Only lines already ended by a newline count; a half-received
    // one waits for the next poll.
    wait_until(
        [&] {
          std::lock_guard lk(mu_);
          std::size_t seen = 0, pos = 0;
          for (auto nl = out_.find('\n'); nl != std::string::npos; pos = nl + 1, nl = out_.find('\n', pos)) {
            std::string l = out_.substr(pos, nl - pos);
            // The counter moves only on a line with the prefix. With skip = 2, the first two
            // matches compare 0 and 1 and are passed over, and the third is returned without its
            // prefix.
            if (l.starts_with(prefix) && seen++ == skip) {
              found = l.substr(prefix.size());
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }
  // Counts complete lines only, just as line() does, so the result can be passed to it as `skip`.
  std::size_t count(const std::string& prefix) {
    std::lock_guard lk(mu_);
    std::size_t n = 0, pos = 0;
    for (auto nl = out_.find('\n'); nl != std::string::npos; pos = nl + 1, nl = out_.find('\n', pos))
      n += out_.compare(pos, prefix.size(), prefix) == 0;
    return n;
  }
  void send(const std::string& line) {
    const std::string l = line + "\n";
    // A fatal assertion needs a function that returns void, which is why send() reports nothing to
    // its caller.
    ASSERT_TRUE(child_.write_stdin(std::span(reinterpret_cast<const std::uint8_t*>(l.data()), l.size())));
  }
  json status() {
    // Must be counted before the command is sent. With three earlier answers, line() skips three
    // and takes the fourth; counted afterwards, the new answer might be included and the wait
    // would be for one that never comes.
    const std::size_t before = count("status ");
    send("status");
    // No answer in time gives a null JSON value, so a comparison with an expected value fails.
    auto l = line("status ", 10s, before);
    return l ? json::parse(*l) : json();
  }
  json started() {
    auto l = line("started ");
    return l ? json::parse(*l) : json();
  }
  void interrupt() { ::kill(child_.pid(), SIGINT); }
  // Gives the exit code, or nothing if the program is still running at the limit.
  std::optional<int> wait(std::chrono::milliseconds limit) { return child_.wait_for(limit); }

 private:
  static inline int count_ = 0;
  process::Child child_;
  std::thread reader_;
  // Guards out_, which the reader thread appends to while the test scans it.
  std::mutex mu_;
  std::string out_;
};

// The source id is "0" until a test puts in the listed one. The token is a distinctive word, so
// searching the log for it can't hit by accident.
json display_request(const std::string& video_source) {
  return json{{"kind", "display"},          {"sourceId", "0"},    {"sourceTitle", "screen"},
              {"resolution", "720p"},       {"fps", 30},          {"bitrate", 4'000'000},
              {"preference", "balanced"},   {"codec", "h264"},    {"videoSource", video_source},
              {"bindAddress", "127.0.0.1"}, {"room", "room-e2e"}, {"token", "Secret_1"}};
}

// The display's id as the helper lists it.
std::string display_source_id() {
  process::Spec s{.program = LUMO_CAPTURE, .args = {"--list"}};
  auto r = process::run(s, 10s);
  if (!r) return "0";
  // Parsed without exceptions: output that isn't JSON gives a value that is no array, and the
  // function falls back to "0".
  auto list = json::parse(r->out, nullptr, false);
  if (list.is_array())
    for (auto& e : list)
      if (e["kind"] == "display") return e["sourceId"];
  return "0";
}

// Fills in the window's id, process and creation time from the helper's own list. If no window has
// the title, the plain display request comes back unchanged, so a caller that depends on the
// window has to check "kind".
json window_request(const std::string& title) {
  process::Spec s{.program = LUMO_CAPTURE, .args = {"--list"}};
  auto r = process::run(s, 10s);
  json req = display_request("sidecar");
  auto list = json::parse(r ? r->out : "[]", nullptr, false);
  for (auto& e : list)
    if (e["kind"] == "window" && e["title"] == title) {
      req["kind"] = "window";
      req["sourceId"] = e["sourceId"];
      req["pid"] = e["pid"];
      req["creationTime"] = e["creationTime"];
      req["sourceTitle"] = title;
    }
  return req;
}

// Returns the headers and body as one text, or an empty one when no reply came. The 10 s limit
// given to curl is shorter than the 15 s for the process, so curl ends by itself first.
std::string curl(std::uint16_t port, const std::string& target, const std::vector<std::string>& extra = {}) {
  process::Spec s{.program = "curl",
                  .args = {"-s", "-i", "--max-time", "10", "http://127.0.0.1:" + std::to_string(port) + target}};
  s.args.insert(s.args.end(), extra.begin(), extra.end());
  // With a proxy set in the environment, the request might not go straight to the loopback port.
  s.env_unset = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  auto r = process::run(s, 15s);
  return r ? r->out : "";
}

std::string status_line(const std::string& r) { return r.substr(0, r.find("\r\n")); }

std::string log_of(const vt::TempDir& home) {
  std::string all;
  for (const char* sub : {"local", "roaming"}) {
    std::error_code ec;
    // A folder that doesn't exist yet sets the error code and yields no entries instead of
    // throwing, so the log can be polled before it is first written.
    for (auto& e : std::filesystem::recursive_directory_iterator(home.path() / sub, ec))
      if (e.path().filename() == "varo-vodorez.log") all += vt::read_file(e.path());
  }
  return all;
}

struct Viewer : share::testsupport::WsClient {
  Viewer(std::uint16_t port, const std::string& code) : WsClient(port, "/ws?k=" + code) {}
};

// Runs each video source setting through start, frames and stop. "auto" appears twice: it takes
// the in-process capture when the encoder is there and the sidecar when the encoder path leads
// nowhere.
TEST(ShareE2E, BothCapturePathsShareAndStopCleanly) {
  struct Case {
    std::string video_source;
    std::vector<std::pair<std::string, std::string>> env;
    std::string expected_source;
  };
  const std::vector<Case> cases = {
      {"sidecar", {}, "sidecar"},
      {"self", {}, "self"},
      {"auto", {}, "self"},
      {"auto", {{"VARO_SHARE_FFMPEG_EXE", "/nonexistent/ffmpeg"}}, "sidecar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.video_source + (c.env.empty() ? "" : " without encoder"));
    // A new folder per case keeps one case's helpers and log from being taken for another's.
    vt::TempDir home;
    auto req = display_request(c.video_source);
    req["sourceId"] = display_source_id();
    ShareRun run(home, req, c.env);
    auto started = run.started();
    ASSERT_EQ(started["phase"], "sharing") << started.dump();
    const int port = started["port"];
    // Compares from the port onwards, since the host part of the link isn't fixed here.
    EXPECT_EQ(started["inviteUrl"].get<std::string>().substr(
                  started["inviteUrl"].get<std::string>().find(":" + std::to_string(port))),
              fmt::format(":{}/r/room-e2e?k=Secret_1", port));
    EXPECT_EQ(started["videoSource"], c.expected_source);
    if (!c.env.empty()) {
      // The text may come in either field, but not in both: joined, they must give it exactly
      // once.
      EXPECT_EQ(started["selfCaptureNote"].get<std::string>() + started["selfEncoderReason"].get<std::string>(),
                "编码组件未安装，本次用侧车采集：装好后可用硬件编码并降低 CPU");
    }
    // No viewer joins, so arriving frames can be seen only as drops for want of one. More than 10
    // shows a running stream, not a single picture.
    EXPECT_TRUE(wait_until([&] { return run.status()["publisher"]["pacerNoViewerDropped"].get<int>() > 10; }, 15s))
        << "no frames arrived";
    const auto t0 = std::chrono::steady_clock::now();
    run.interrupt();
    auto stopped = run.line("stopped ");
    ASSERT_TRUE(stopped);
    EXPECT_EQ(json::parse(*stopped)["phase"], "stopped");
    EXPECT_EQ(run.wait(10s), 0);
    // Covers the whole stop from the interrupt on; the waits above would together allow longer.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_TRUE(wait_until([&] { return helpers_of(home).empty(); }, 3s)) << "a capture helper was left running";
  }
}

// The checks share one running share and build on each other: plain requests first, then one
// viewer, then a crowd of silent connections beside a real viewer.
TEST(ShareE2E, ViewersReachTheRoomAndStrangersDoNot) {
  vt::TempDir home;
  auto req = display_request("sidecar");
  req["sourceId"] = display_source_id();
  ShareRun run(home, req);
  auto started = run.started();
  ASSERT_EQ(started["phase"], "sharing") << started.dump();
  const std::uint16_t port = started["port"];

  EXPECT_EQ(status_line(curl(port, "/")), "HTTP/1.1 403 Forbidden");
  const std::string page = curl(port, "/r/room-e2e?k=Secret_1");
  EXPECT_EQ(status_line(page), "HTTP/1.1 200 OK");
  EXPECT_NE(page.find("Cache-Control: no-store"), std::string::npos);
  EXPECT_NE(page.find("Connection: close"), std::string::npos);
  // No such marker may be left in the page that a viewer receives.
  EXPECT_EQ(page.find("__ROOM"), std::string::npos);
  EXPECT_EQ(page.find("__ICE"), std::string::npos);
  EXPECT_EQ(status_line(curl(port, "/r/room-e2e?k=wrong")), "HTTP/1.1 403 Forbidden");
  // Answers without the access code, unlike the room page.
  const std::string health = curl(port, "/healthz");
  EXPECT_EQ(status_line(health), "HTTP/1.1 200 OK");
  EXPECT_TRUE(health.ends_with(R"({"ok":true})"));
  // The right code doesn't help when the Origin is foreign: the request gets no reply at all,
  // which curl() returns as an empty text. The reason shows only in the log.
  EXPECT_EQ(curl(port, "/r/room-e2e?k=Secret_1", {"-H", "Origin: http://evil.example"}), "");
  EXPECT_TRUE(wait_until([&] { return log_of(home).find("Origin 与 Host 不同源") != std::string::npos; }, 5s));
  // The access code never reaches the log.
  EXPECT_EQ(log_of(home).find("Secret_1"), std::string::npos);

  // Signalling, then a viewer joining: frames flow to it.
  {
    Viewer v(port, "Secret_1");
    EXPECT_EQ(v.ask(R"({"type":"ping"})"), R"({"type":"pong"})");
    EXPECT_TRUE(v.ask("x").starts_with(R"({"message":"信令消息不是合法 JSON：)"));
    EXPECT_EQ(v.ask(R"({"type":"bogus"})"), R"({"message":"不支持的信令类型：bogus","type":"error"})");
    // In a raw string the \r\n stays as backslash letters, which JSON then reads as the line end
    // of the offer.
    EXPECT_NE(v.ask(R"({"type":"offer","sdp":"v=0\r\n"})").find(R"("type":"answer")"), std::string::npos);
    EXPECT_TRUE(wait_until([&] { return run.status()["framesSent"].get<int>() > 10; }, 10s));
    EXPECT_EQ(run.status()["viewers"], 1);
  }

  // 40 idle connections: silent sockets from one address are held to 16 outside the slots (the
  // oldest making way for a newcomer), and a real viewer is let in.
  std::vector<int> idle;
  // The sockets connect and send nothing. 40 is well over the limit of 16, so the oldest have to
  // give way; only those that connected are kept for closing.
  for (int i = 0; i < 40; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) idle.push_back(fd);
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(wait_until(
      [&] {
        return log_of(home).find("的未发请求连接已达 16 条，新连接到来时关闭其中最早的一条") != std::string::npos;
      },
      5s));
  const auto t0 = std::chrono::steady_clock::now();
  bool in = false;
  // An attempt may be turned away while the crowd is there, and that surfaces as an exception, so
  // the viewer tries again every 200 ms.
  while (!in && std::chrono::steady_clock::now() - t0 < 8s) {
    try {
      Viewer v(port, "Secret_1");
      in = v.ask(R"({"type":"ping"})") == R"({"type":"pong"})";
    } catch (const std::exception&) {
      std::this_thread::sleep_for(200ms);
    }
  }
  EXPECT_TRUE(in);
  // Tighter than the loop's own 8 s, so a viewer that gets in late still fails the test.
  EXPECT_LE(std::chrono::steady_clock::now() - t0, 6s);
  // Closed last, so the crowd was still connected while the viewer tried.
  for (int fd : idle) ::close(fd);
}

TEST(ShareE2E, IdleShareSleepsUntilAViewerComesAndFollowsANewSource) {
  vt::TempDir home;
  auto req = display_request("sidecar");
  req["sourceId"] = display_source_id();
  ShareRun run(home, req, {{"VARO_TEST_SHARE_IDLE_MS", "1500"}});
  auto started = run.started();
  ASSERT_EQ(started["phase"], "sharing") << started.dump();
  const std::uint16_t port = started["port"];
  EXPECT_TRUE(wait_until([&] { return run.status()["paused"] == true; }, 10s));
  EXPECT_TRUE(wait_until([&] { return helpers_of(home).empty(); }, 5s)) << "the paused share keeps no helper";
  Viewer v(port, "Secret_1");
  EXPECT_NE(v.ask(R"({"type":"offer","sdp":"v=0\r\n"})").find("answer"), std::string::npos);
  EXPECT_TRUE(wait_until([&] { return run.status()["paused"] == false; }, 10s));
  // The status alone could say "resumed" without a picture; sent frames show that the new capture
  // delivers.
  EXPECT_TRUE(wait_until([&] { return run.status()["framesSent"].get<int>() > 5; }, 10s));

  // Switching to the test window at 480p: the status follows the new capture's size.
  auto next = window_request("T");
  // Catches the case where the window wasn't listed and window_request() returned the display
  // request.
  ASSERT_EQ(next["kind"], "window");
  next["resolution"] = "480p";
  next["bitrate"] = 2'000'000;
  vt::write_file(home / "next.json", next.dump());
  run.send("retarget " + (home / "next.json").string());
  // 480 lines at 16:9 would be 853.3 wide; the expected width is the even 854.
  EXPECT_TRUE(wait_until([&] { return run.status()["width"] == 854; }, 15s)) << run.status().dump();
  EXPECT_EQ(run.status()["height"], 480);
}

// The runs use one folder one after another, each in its own scope, so a run has fully ended
// before the next begins.
TEST(ShareE2E, HelperFailuresEndTheShareAndTheNextStartWorks) {
  vt::TempDir home;
  // The captured window closes: the helper reports the failure and ends.
  auto closing = media::e2e::start_test_window("closing", 700, 100);
  ASSERT_TRUE(wait_until([] { return media::e2e::find_window("closing").has_value(); }, media::e2e::kWindowShows));
  {
    ShareRun run(home, window_request("closing"));
    ASSERT_EQ(run.started()["phase"], "sharing");
    // Ends the window's process in the middle of the share.
    closing.kill();
    EXPECT_TRUE(wait_until([&] { return run.status()["phase"] == "failed"; }, 15s));
    const std::string message = run.status()["message"].get<std::string>();
    EXPECT_NE(message.find("stage="), std::string::npos) << message;
  }
  // kill -9 of the helper mid-share: failed, and a new share starts.
  {
    auto req = display_request("sidecar");
    req["sourceId"] = display_source_id();
    ShareRun run(home, req);
    ASSERT_EQ(run.started()["phase"], "sharing");
    auto helpers = helpers_of(home);
    // A share without sound has one helper. A second would be left over from the run before.
    ASSERT_EQ(helpers.size(), 1u);
    ::kill(helpers[0], SIGKILL);
    EXPECT_TRUE(wait_until([&] { return run.status()["phase"] == "failed"; }, 10s));
    EXPECT_EQ(run.status()["message"], "采集进程已结束");
    run.interrupt();
    // A failed share still ends the program with 0 on an interrupt; the 1 further down belongs to
    // a refused start.
    EXPECT_EQ(run.wait(10s), 0);
    ShareRun again(home, req);
    EXPECT_EQ(again.started()["phase"], "sharing");
  }
  // A minimised window gives no picture: the start is refused.
  auto mini = media::e2e::start_test_window("mini", 900, 400);
  std::optional<std::uint32_t> mini_id;
  ASSERT_TRUE(
      wait_until([&] { return (mini_id = media::e2e::find_window("mini")).has_value(); }, media::e2e::kWindowShows));
  // Taken while the window still shows, so the lookup doesn't depend on how a minimised window is
  // listed.
  const auto mini_request = window_request("mini");
  const auto minimised = media::e2e::minimise_window(*mini_id);
  ASSERT_TRUE(minimised) << minimised.error();
  {
    ShareRun run(home, mini_request);
    EXPECT_EQ(
        run.line("error "),
        "共享源窗口已最小化：窗口最小化时系统不再产生画面，观众将看不到内容。请恢复该窗口后再共享，或改用「显示器」类整屏源");
  }
  mini.kill();
  // A start request with a bad field is refused with its text and starts nothing.
  auto bad = display_request("sidecar");
  // Just above the range of 15 to 60.
  bad["fps"] = 70;
  ShareRun refused(home, bad);
  EXPECT_EQ(refused.line("error "), "帧率应在 15–60 之间，当前 70");
  EXPECT_EQ(refused.wait(10s), 1);
  // Looks at the whole folder, so it also covers helpers of the earlier runs.
  EXPECT_TRUE(helpers_of(home).empty());
}

}  // namespace
