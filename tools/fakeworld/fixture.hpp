#pragma once
// Test scaffolding around the fake world: a private network namespace (only loopback exists, so no
// test can reach or resolve anything else), the fake world itself with a test CA made for the
// names a test maps to it, and small loopback helpers.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/process.hpp"

namespace varo::fakeworld {

// Moves the calling process into a network namespace of its own with loopback up. Call it before
// main (from a global initializer) while the process has one thread, so every thread and child
// shares it. False when that is not possible (not root).
bool enter_private_network();

// Ends the test program right after its last test without running static destructors: the async
// runtime's threads and the HTTP driver thread are still alive then, and tearing their objects
// down under them crashes. Call once before the tests run (from a global initializer).
bool quick_exit_after_tests();

// A fresh folder under the system temp folder, removed with the object.
struct ScratchDir {
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::filesystem::path path;
};

// The fake world on 127.0.0.1 (HTTP, and HTTPS with a test CA that covers `names`).
class World {
 public:
  World(std::filesystem::path fixtures, std::vector<std::string> names);
  ~World();
  std::uint16_t http_port() const { return http_; }
  std::uint16_t https_port() const { return https_; }
  std::filesystem::path ca_file() const { return certs_.path / "ca.pem"; }
  // Where the test CA keeps its files (the server certificate and key for other test servers).
  const std::filesystem::path& cert_dir() const { return certs_.path; }
  // GET of a control path (e.g. "/_fw/requests") straight from the test.
  nlohmann::json control(const std::string& path_and_query);
  void stop();

 private:
  ScratchDir certs_;
  process::Child child_;
  std::uint16_t http_ = 0, https_ = 0;
};

// Makes a test CA and a server certificate for `names` in `dir` (ca.pem, server.pem, server.key).
void make_test_ca(const std::filesystem::path& dir, const std::vector<std::string>& names);

// A listening socket on 127.0.0.1 at a port the system picks; its descriptor and port.
std::pair<int, std::uint16_t> listen_loopback();

// A loopback port that accepts connections into its backlog and never answers.
class BlackHole {
 public:
  BlackHole();
  ~BlackHole();
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A loopback port with nothing listening.
std::uint16_t dead_port();

// Waits until something accepts connections on 127.0.0.1:port (or the limit passes).
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(5));

// The page a browser (Debian's chromium, headless, with a fresh profile) shows at `url`, whose host
// resolves to 127.0.0.1:`port` and whose certificate (`cert_pem`, from make_test_ca) it trusts by
// its key: the DOM as text; none when no browser is installed; empty when the page did not load.
std::optional<std::string> browser_page(const std::string& url, const std::string& host, std::uint16_t port,
                                        const std::filesystem::path& cert_pem);

// A whole HTTP exchange on 127.0.0.1:port: the raw response (head and body) or empty.
std::string raw_get(std::uint16_t port, const std::string& path_and_query, const std::string& host = "127.0.0.1");

// tinyproxy on 127.0.0.1:port handing every request, tunnels included, to `upstream_port` (the
// fake world's plain port, which answers a tunnel with TLS itself): the outside world behind a
// proxy. Ended with SIGTERM, then SIGKILL after 3 s.
class Tinyproxy {
 public:
  Tinyproxy(std::uint16_t port, std::uint16_t upstream_port);
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;
  bool started() const { return started_; }

 private:
  ScratchDir dir_;
  process::Child child_;
  bool started_ = false;
};

}  // namespace varo::fakeworld
