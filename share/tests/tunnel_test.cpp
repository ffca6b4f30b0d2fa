// The public link against the stand-in tunnel program: starting, relaying, the private
// configuration file, the children registry, every way a start fails, the relayed log, stopping,
// and the tunnel parked between two shares with its port held.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/applog.hpp"
#include "core/digest.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "media/encode/children.hpp"
#include "media/tests/test_support.hpp"
#include "share/link/quick_tunnel.hpp"
#include "share/link/resident.hpp"
#include "tools/fakeworld/fixture.hpp"

namespace varo::share {
namespace {

namespace fs = std::filesystem;
using media::testsupport::eventually;
using media::testsupport::ScopedEnv;
using media::testsupport::TempDir;

// A loopback origin that answers every request with "origin-ok".
class Origin {
 public:
  Origin() {
    std::tie(fd_, port_) = fakeworld::listen_loopback();
    thread_ = std::thread([this] { serve(); });
  }
  ~Origin() { close(); }
  void close() {
    if (fd_ < 0) return;
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    fd_ = -1;
  }
  std::uint16_t port() const { return port_; }
  std::string origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      char buf[4096];
      (void)!::read(c, buf, sizeof buf);
      static const std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\norigin-ok";
      (void)!::write(c, resp.data(), resp.size());
      ::close(c);
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class Tunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    static const std::string pin = *digest::sha256_file(FAKE_TUNNEL_BIN);
    env_.emplace_back("VARO_SHARE_TUNNEL_SHA256", pin);
    env_.emplace_back("VARO_TEST_TUNNEL_DOMAIN", "tunnel.test");
    // Generous for a start on a loaded machine; the failure cases shorten it.
    env_.emplace_back("VARO_TEST_TUNNEL_ATTEMPT_SECS", "10");
    env_.emplace_back("FAKE_TUNNEL_STATE_DIR", state_.path.string());
    env_.emplace_back("FAKE_TUNNEL_MODE", std::nullopt);
    env_.emplace_back("FAKE_TUNNEL_CONTROL", std::nullopt);
  }
  void mode(const std::string& m) { env_.emplace_back("FAKE_TUNNEL_MODE", m); }
  // What each started stand-in reported, oldest first.
  std::vector<nlohmann::json> started() {
    std::vector<std::pair<fs::file_time_type, nlohmann::json>> all;
    for (auto& e : fs::directory_iterator(state_.path))
      if (e.path().extension() == ".json")
        all.emplace_back(e.last_write_time(), nlohmann::json::parse(media::testsupport::read_file(e.path())));
    std::sort(all.begin(), all.end(), [](auto& a, auto& b) { return a.first < b.first; });
    std::vector<nlohmann::json> out;
    for (auto& [_, j] : all) out.push_back(j);
    return out;
  }
  static std::string registry_text() {
    auto p = media::encode::children::registry_path();
    return p && fs::exists(*p) ? media::testsupport::read_file(*p) : std::string();
  }
  static bool alive(int pid) { return process::alive(pid) && process::image_name(pid) == "cloudflared"; }

  TempDir state_;
  std::deque<ScopedEnv> env_;
};

TEST_F(Tunnel, StartsRelaysAndStopsWithNothingLeft) {
  for (const char* m : {"ok", "address-own-line", "api-host-first"}) {
    SCOPED_TRACE(m);
    mode(m);
    Origin origin;
    auto t = tunnel::start_with_retries(FAKE_TUNNEL_BIN, origin.origin());
    ASSERT_TRUE(t) << t.error();
    auto info = started().back();
    EXPECT_EQ(t->public_address, info["address"]);
    EXPECT_TRUE(t->public_address.ends_with(".tunnel.test"));
    EXPECT_EQ(t->origin, origin.origin());
    EXPECT_EQ(info["config"], "metrics: 127.0.0.1:0\n");
    EXPECT_EQ(info["args"][9], "http2");
    // The configuration: owner-only file in an owner-only folder of its own.
    struct stat fst {
    }, dst{};
    ASSERT_EQ(::stat(t->config_path.c_str(), &fst), 0);
    ASSERT_EQ(::stat(t->config_path.parent_path().c_str(), &dst), 0);
    EXPECT_EQ(fst.st_mode & 0777, 0600u);
    EXPECT_EQ(dst.st_mode & 0777, 0700u);
    EXPECT_TRUE(t->config_path.filename().string().starts_with(fmt::format("varo-share-tunnel-{}-", ::getpid())));
    // The public side reaches the origin.
    auto through = fakeworld::raw_get(static_cast<std::uint16_t>(info["http_port"].get<int>()), "/r/1", info["host"]);
    EXPECT_NE(through.find("origin-ok"), std::string::npos);
    EXPECT_NE(registry_text().find(fmt::format("{} cloudflared", t->pid)), std::string::npos);
    int pid = static_cast<int>(t->pid);
    auto folder = t->config_path.parent_path();
    tunnel::kill_tunnel_process(*t);
    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(registry_text().find(fmt::format("{} cloudflared", pid)), std::string::npos);
    tunnel::kill_tunnel_process(*t);  // a second stop is harmless
  }
  EXPECT_EQ(media::testsupport::log_count("tunnel.test"), 0u) << "the public address never reaches the log";
}

struct FailureCase {
  std::string mode;
  std::string error;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.mode; }

class TunnelFailure : public Tunnel, public ::testing::WithParamInterface<FailureCase> {
 protected:
  void SetUp() override {
    Tunnel::SetUp();
    env_.emplace_back("VARO_TEST_TUNNEL_ATTEMPT_SECS", "2");
  }
};

// Three attempts, the specified texts, and nothing of any attempt left: no process, no registry
// line, no configuration file.
TEST_P(TunnelFailure, RetriesTwiceThenGivesItsText) {
  const auto& c = GetParam();
  mode(c.mode);
  auto t = tunnel::start_with_retries(FAKE_TUNNEL_BIN, "http://127.0.0.1:9");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), c.error);
  EXPECT_EQ(media::testsupport::log_count("公网快速链接尝试失败（"), 2u);
  auto runs = started();
  EXPECT_EQ(runs.size(), 3u);
  for (const auto& info : runs) {
    EXPECT_FALSE(alive(info["pid"].get<int>())) << info.dump();
    EXPECT_FALSE(fs::exists(info["args"][2].get<std::string>())) << info.dump();
  }
  EXPECT_EQ(registry_text().find("cloudflared"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, TunnelFailure,
    ::testing::Values(
        FailureCase{
            "exit-early",
            "隧道进程提前退出（exit code: 1）\n详情：failed to request quick Tunnel: Post \"https://api.tunnel.test/tunnel\": "
            "EOF\n（已自动重试 2 次）"},
        FailureCase{"never-register", "隧道在 2 秒内没有连通（已自动重试 2 次）"},
        FailureCase{"silent", "隧道在 2 秒内没有连通（已自动重试 2 次）"},
        FailureCase{"garbage", "隧道在 2 秒内没有连通（已自动重试 2 次）"},
        FailureCase{"close-pipes", "隧道进程提前退出（状态未知）（已自动重试 2 次）"}),
    [](const auto& info) {
      std::string n = info.param.mode;
      std::replace(n.begin(), n.end(), '-', '_');
      return n;
    });

TEST_F(Tunnel, CertificateTroubleAndBadInputsAreNotRetried) {
  mode("cert-error");
  auto t = tunnel::start_with_retries(FAKE_TUNNEL_BIN, "http://127.0.0.1:9");
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().starts_with(
      "你的网络访问 Cloudflare 隧道服务时 TLS 证书校验被拒（证书不被信任）。常见原因：DNS 劫持/污染、加速器或安全软件对 https://api.tunnel.test 做拦截。"))
      << t.error();
  EXPECT_TRUE(t.error().ends_with(
      "查看实际证书。\n详情：隧道进程提前退出（exit code: 1）：failed to request quick Tunnel: Post "
      "\"https://api.tunnel.test/tunnel\": tls: failed to verify certificate: x509: "
      "certificate signed by unknown authority\n"))
      << t.error();
  EXPECT_EQ(started().size(), 1u);

  auto by_name = tunnel::start_with_retries(FAKE_TUNNEL_BIN, "http://localhost:9");
  EXPECT_EQ(by_name.error(), "隧道目标必须是本机回环地址：http://localhost:9");
  ScopedEnv wrong_pin("VARO_SHARE_TUNNEL_SHA256", std::string(64, '0'));
  auto unchecked = tunnel::start_with_retries(FAKE_TUNNEL_BIN, "http://127.0.0.1:9");
  EXPECT_TRUE(unchecked.error().starts_with("隧道组件签名无效（状态 HashMismatch）：文件与固定的"))
      << unchecked.error();
  EXPECT_EQ(unchecked.error().find("已删除"), std::string::npos) << "the program was not deleted";
  EXPECT_EQ(started().size(), 1u) << "nothing starts without the pinned digest";
}

TEST_F(Tunnel, RunningLogIsThrottledAndThePipeEndIsToldOnce) {
  mode("flood");
  Origin origin;
  auto before = media::testsupport::log_count("[隧道] level=");
  // Counted before the start: under load the flood can end and its pipe close before the kill.
  auto closed = media::testsupport::log_count("[隧道] 输出管道已关闭");
  auto t = tunnel::start_with_retries(FAKE_TUNNEL_BIN, origin.origin());
  ASSERT_TRUE(t) << t.error();
  // Thousands of lines that each deserve a place in the log: the first twenty of the minute get one.
  auto relayed = [&] { return media::testsupport::log_count("[隧道] level=") - before; };
  EXPECT_TRUE(eventually([&] { return relayed() >= 20; }, 10000)) << relayed();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(relayed(), 20u);
  // Lines that came while the start handed the tunnel over were read on: its pipes stayed open.
  EXPECT_TRUE(alive(static_cast<int>(t->pid))) << "the flood ended the tunnel";
  tunnel::kill_tunnel_process(*t);
  EXPECT_TRUE(eventually([&] { return media::testsupport::log_count("[隧道] 输出管道已关闭") == closed + 1; }, 10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(media::testsupport::log_count("[隧道] 输出管道已关闭"), closed + 1);
}

TEST_F(Tunnel, ParkedTunnelKeepsItsPortAndIsTakenOrExpires) {
  Origin origin;
  auto t = tunnel::start_with_retries(FAKE_TUNNEL_BIN, origin.origin());
  ASSERT_TRUE(t) << t.error();
  auto info = started().back();
  auto public_port = static_cast<std::uint16_t>(info["http_port"].get<int>());
  int pid = static_cast<int>(t->pid);
  origin.close();  // the share stopped: its listener is gone
  commands::park_resident_tunnel(std::move(*t), "room-7");
  // The port is held, so the public side gets 503 rather than whatever might take the port.
  ASSERT_TRUE(
      eventually([&] { return fakeworld::raw_get(public_port, "/r/room-7").starts_with("HTTP/1.1 503"); }, 15000));
  auto taken = commands::take_resident_tunnel();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->kept, "room-7");
  EXPECT_EQ(taken->tunnel.pid, static_cast<std::uint32_t>(pid));
  EXPECT_TRUE(alive(pid));
  // Taken: the port is free for the next share at once.
  Origin again_on_free_port;
  EXPECT_FALSE(commands::take_resident_tunnel());

  {
    ScopedEnv short_park("VARO_TEST_TUNNEL_PARK_SECS", "1");
    commands::park_resident_tunnel(std::move(taken->tunnel), "room-8");
    EXPECT_TRUE(eventually([&] { return !alive(pid); }, 15000)) << "a parked tunnel nobody takes ends";
    EXPECT_FALSE(commands::take_resident_tunnel());
  }

  mode("die-after=0");
  Origin o2;
  auto short_lived = tunnel::start_with_retries(FAKE_TUNNEL_BIN, o2.origin());
  ASSERT_TRUE(short_lived) << short_lived.error();
  ASSERT_TRUE(eventually([&] { return short_lived->exited(); }, 10000));
  auto not_parked = media::testsupport::log_count("[share] 隧道进程已退出，不驻留（下次共享拉新隧道）");
  commands::park_resident_tunnel(std::move(*short_lived), "room-9");
  EXPECT_EQ(media::testsupport::log_count("[share] 隧道进程已退出，不驻留（下次共享拉新隧道）"), not_parked + 1);
  EXPECT_FALSE(commands::take_resident_tunnel());
}

// What a viewer on the internet does: a browser resolves the public host (here to the stand-in's
// TLS side), trusts its certificate and is relayed to the share's loopback origin.
TEST_F(Tunnel, ABrowserReachesTheOriginAtThePublicAddress) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  TempDir certs;
  fakeworld::make_test_ca(certs.path, {"*.tunnel.test"});
  env_.emplace_back("FAKE_TUNNEL_CERT", (certs.path / "server.pem").string());
  env_.emplace_back("FAKE_TUNNEL_KEY", (certs.path / "server.key").string());
  Origin origin;
  auto t = tunnel::start_with_retries(FAKE_TUNNEL_BIN, origin.origin());
  ASSERT_TRUE(t) << t.error();
  auto info = started().back();
  auto dom =
      fakeworld::browser_page(t->public_address + "/r/demo", info["host"],
                              static_cast<std::uint16_t>(info["https_port"].get<int>()), certs.path / "server.pem");
  ASSERT_TRUE(dom);
  EXPECT_NE(dom->find("origin-ok"), std::string::npos) << *dom;
}

TEST(PortHold, GivesUpOnAPortSomebodyElseHolds) {
  fakeworld::BlackHole taken;
  commands::PortHold hold(taken.port(), std::chrono::milliseconds(200));
  EXPECT_FALSE(hold.wait_bound(std::chrono::seconds(2)));
  EXPECT_FALSE(hold.holding());
}

}  // namespace
}  // namespace varo::share
