#include "app/net/tests/net_test_support.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/net/proxy.hpp"

namespace varo::net::test {

namespace fs = std::filesystem;

namespace {

// Entered before main, while the process has one thread, so every thread and child shares it.
bool enter_network_namespace() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return up;
}

const bool g_isolated = enter_network_namespace();

// Ends the test program without running static destructors: the async runtime's threads and the
// HTTP driver thread are still alive then, and tearing their objects down under them crashes.
class QuickExit : public ::testing::EmptyTestEventListener {
  void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
    runtime::stop();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(unit.Passed() ? 0 : 1);
  }
};

[[maybe_unused]] const bool g_quick_exit = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new QuickExit);
  return true;
}();

std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line;
}

int connect_loopback(std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

process::Child start(process::Spec spec) {
  spec.pipe_stdin = false;
  auto child = process::spawn(spec);
  if (!child) throw std::runtime_error("cannot start " + spec.program.string() + ": " + child.error());
  return std::move(*child);
}

}  // namespace

bool isolated() { return g_isolated; }

TempDir::TempDir() {
  std::random_device rd;
  path = fs::temp_directory_path() / fmt::format("varo-net-test-{}-{:x}", ::getpid(), rd());
  fs::create_directories(path);
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path, ec);
}

CleanNetState::CleanNetState() {
  ::setenv("LOCALAPPDATA", local.path.c_str(), 1);
  for (const char* var : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                          "VARO_TEST_HOST_MAP", "VARO_TEST_CA_FILE"})
    ::unsetenv(var);
  testing::reset_proxy_state();
}

CleanNetState::~CleanNetState() {
  ::unsetenv("VARO_TEST_HOST_MAP");
  ::unsetenv("VARO_TEST_CA_FILE");
  testing::reset_proxy_state();
}

FakeWorld::FakeWorld(fs::path fixtures) {
  process::Spec make_ca;
  make_ca.program = FAKEWORLD_CA_SCRIPT;
  make_ca.args = {certs_.path.string(), "api.example.com", "relay.example.com"};
  auto made = process::run(make_ca, std::chrono::seconds(30));
  if (!made || made->exit_code != 0) throw std::runtime_error("test CA could not be made");
  process::Spec spec;
  spec.program = FAKEWORLD_BIN;
  spec.args = {"--fixtures", fixtures.string(), "--https-port", "0", "--cert", (certs_.path / "server.pem").string(),
               "--key", (certs_.path / "server.key").string()};
  child_ = start(spec);
  auto line = read_line(child_.stdout_fd(), std::chrono::seconds(10));
  unsigned h = 0, s = 0;
  if (std::sscanf(line.c_str(), "fakeworld http=%u https=%u", &h, &s) != 2) throw std::runtime_error("fakeworld: " + line);
  http_ = static_cast<std::uint16_t>(h);
  https_ = static_cast<std::uint16_t>(s);
}

FakeWorld::~FakeWorld() { stop(); }

void FakeWorld::stop() {
  if (child_.pid() > 0 && child_.running()) child_.kill();
}

nlohmann::json FakeWorld::control(const std::string& path_and_query) {
  int s = connect_loopback(http_);
  if (s < 0) return nullptr;
  auto req = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", path_and_query);
  (void)!::write(s, req.data(), req.size());
  std::string resp;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(s, buf, sizeof buf)) > 0) resp.append(buf, static_cast<size_t>(n));
  ::close(s);
  auto body = resp.find("\r\n\r\n");
  if (body == std::string::npos) return nullptr;
  return nlohmann::json::parse(resp.substr(body + 4), nullptr, false);
}

Tinyproxy::Tinyproxy(std::uint16_t port, std::uint16_t upstream_port) {
  auto conf = dir_.path / "tinyproxy.conf";
  std::ofstream(conf) << fmt::format(
      "Port {}\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nMaxClients 64\nLogLevel Critical\n"
      "Upstream http 127.0.0.1:{}\n",
      port, upstream_port);
  process::Spec spec;
  spec.program = "tinyproxy";
  spec.args = {"-d", "-c", conf.string()};
  child_ = start(spec);
  if (!wait_for_port(port)) throw std::runtime_error("tinyproxy did not start");
}

Tinyproxy::~Tinyproxy() {
  if (child_.pid() > 0 && child_.running()) child_.kill();
}

Microsocks::Microsocks(std::uint16_t port) {
  process::Spec spec;
  spec.program = "microsocks";
  spec.args = {"-i", "127.0.0.1", "-p", std::to_string(port)};
  child_ = start(spec);
  if (!wait_for_port(port)) throw std::runtime_error("microsocks did not start");
}

Microsocks::~Microsocks() {
  if (child_.pid() > 0 && child_.running()) child_.kill();
}

BlackHole::BlackHole() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, 64);
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}

BlackHole::~BlackHole() { ::close(fd_); }

std::uint16_t dead_port() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int s = connect_loopback(port);
    if (s >= 0) {
      ::close(s);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string without_hint(const std::string& text) {
  for (const char* start : {"；请检查网络连接。", "；检测到"}) {
    auto at = text.rfind(start);
    if (at != std::string::npos) return text.substr(0, at);
  }
  return text;
}

}  // namespace varo::net::test
