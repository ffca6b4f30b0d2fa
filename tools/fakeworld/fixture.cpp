#include "tools/fakeworld/fixture.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "core/text.hpp"

namespace varo::fakeworld {

namespace fs = std::filesystem;

namespace {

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

class QuickExit : public ::testing::EmptyTestEventListener {
  void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
    runtime::stop();
    std::fflush(stdout);
    std::fflush(stderr);
    // Not _Exit: the test program's own end (its private folders removed) still runs.
    std::quick_exit(unit.Passed() ? 0 : 1);
  }
};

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

}  // namespace

bool quick_exit_after_tests() {
  ::testing::UnitTest::GetInstance()->listeners().Append(new QuickExit);
  return true;
}

bool enter_private_network() {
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

ScratchDir::ScratchDir() {
  std::random_device rd;
  path = fs::temp_directory_path() / fmt::format("varo-fw-test-{}-{:x}", ::getpid(), rd());
  fs::create_directories(path);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  fs::remove_all(path, ec);
}

void make_test_ca(const fs::path& dir, const std::vector<std::string>& names) {
  process::Spec make_ca;
  make_ca.program = FAKEWORLD_CA_SCRIPT;
  make_ca.args = {dir.string()};
  for (const auto& n : names) make_ca.args.push_back(n);
  auto made = process::run(make_ca, std::chrono::seconds(30));
  if (!made || made->exit_code != 0) throw std::runtime_error("test CA could not be made");
}

World::World(fs::path fixtures, std::vector<std::string> names) {
  make_test_ca(certs_.path, names);
  process::Spec spec;
  spec.program = FAKEWORLD_BIN;
  spec.args = {"--fixtures",   fixtures.string(),
               "--https-port", "0",
               "--cert",       (certs_.path / "server.pem").string(),
               "--key",        (certs_.path / "server.key").string()};
  spec.pipe_stdin = false;
  auto child = process::spawn(spec);
  if (!child) throw std::runtime_error("cannot start the fake world: " + child.error());
  child_ = std::move(*child);
  auto line = read_line(child_.stdout_fd(), std::chrono::seconds(10));
  unsigned h = 0, s = 0;
  if (std::sscanf(line.c_str(), "fakeworld http=%u https=%u", &h, &s) != 2)
    throw std::runtime_error("fakeworld: " + line);
  http_ = static_cast<std::uint16_t>(h);
  https_ = static_cast<std::uint16_t>(s);
}

World::~World() { stop(); }

void World::stop() {
  if (child_.pid() > 0 && child_.running()) child_.kill();
}

std::string raw_get(std::uint16_t port, const std::string& path_and_query, const std::string& host) {
  int s = connect_loopback(port);
  if (s < 0) return {};
  auto req = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", path_and_query, host);
  (void)!::write(s, req.data(), req.size());
  std::string resp;
  char buf[65536];
  for (;;) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::read(s, buf, sizeof buf);
    if (n <= 0) break;
    resp.append(buf, static_cast<size_t>(n));
  }
  ::close(s);
  return resp;
}

nlohmann::json World::control(const std::string& path_and_query) {
  auto resp = raw_get(http_, path_and_query);
  auto body = resp.find("\r\n\r\n");
  if (body == std::string::npos) return nullptr;
  return nlohmann::json::parse(resp.substr(body + 4), nullptr, false);
}

std::pair<int, std::uint16_t> listen_loopback() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 64);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return {fd, ntohs(a.sin_port)};
}

BlackHole::BlackHole() { std::tie(fd_, port_) = listen_loopback(); }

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

}  // namespace varo::fakeworld

namespace varo::fakeworld {

std::optional<std::string> browser_page(const std::string& url, const std::string& host, std::uint16_t port,
                                        const fs::path& cert_pem) {
  if (!fs::exists("/usr/bin/chromium")) return std::nullopt;
  process::Spec spki{
      .program = "sh",
      .args = {"-c", fmt::format("openssl x509 -in '{}' -pubkey -noout | openssl pkey -pubin -outform der"
                                 " | openssl dgst -sha256 -binary | base64",
                                 cert_pem.string())}};
  auto pin = process::run(spki, std::chrono::seconds(10));
  if (!pin || pin->exit_code != 0) return std::string();
  ScratchDir profile;
  process::Spec browser{
      .program = "/usr/bin/chromium",
      .args = {"--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
               "--disable-component-update", "--disable-sync", "--no-first-run",
               "--user-data-dir=" + profile.path.string(),
               fmt::format("--host-resolver-rules=MAP {} 127.0.0.1:{}", host, port),
               "--ignore-certificate-errors-spki-list=" + varo::text::trim_ascii(pin->out), "--dump-dom", url}};
  browser.env_set = {{"HOME", profile.path.string()}};
  auto dom = process::run(browser, std::chrono::seconds(60));
  return dom ? dom->out : std::string();
}

Tinyproxy::Tinyproxy(std::uint16_t port, std::uint16_t upstream_port) {
  const auto conf = dir_.path / "tinyproxy.conf";
  std::ofstream(conf) << fmt::format(
      "Port {}\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nMaxClients 64\nLogLevel Critical\n"
      "Upstream http 127.0.0.1:{}\n",
      port, upstream_port);
  process::Spec spec;
  spec.program = "tinyproxy";
  spec.args = {"-d", "-c", conf.string()};
  spec.pipe_stdin = false;
  auto child = process::spawn(spec);
  if (child) child_ = std::move(*child);
  started_ = child && wait_for_port(port);
}

Tinyproxy::~Tinyproxy() {
  if (child_.pid() <= 0 || !child_.running()) return;
  ::kill(child_.pid(), SIGTERM);
  if (!child_.wait_for(std::chrono::seconds(3))) child_.kill();
}

}  // namespace varo::fakeworld
