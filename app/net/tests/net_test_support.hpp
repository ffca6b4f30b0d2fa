#pragma once
// Test scaffolding for the network layer: a private network namespace (only loopback exists, so
// no test can reach or resolve anything else), the fake world, tinyproxy, microsocks, and running
// coroutines to completion.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/process.hpp"
#include "core/runtime.hpp"

namespace varo::net::test {

// True when this process runs in a network namespace of its own (entered before main).
bool isolated();

// Runs a task on the runtime and waits for its result.
template <class T>
T run(runtime::Task<T> task) {
  runtime::start();
  return boost::asio::co_spawn(runtime::executor(), std::move(task), boost::asio::use_future).get();
}

// A fresh folder under the system temp folder, removed with the object.
struct TempDir {
  TempDir();
  ~TempDir();
  std::filesystem::path path;
};

// Points LOCALAPPDATA at a fresh folder, clears proxy variables and forgets proxy caches.
struct CleanNetState {
  CleanNetState();
  ~CleanNetState();
  TempDir local;
};

// The fake world on 127.0.0.1 (HTTP and HTTPS with a test CA made now).
class FakeWorld {
 public:
  explicit FakeWorld(std::filesystem::path fixtures);
  ~FakeWorld();
  std::uint16_t http_port() const { return http_; }
  std::uint16_t https_port() const { return https_; }
  std::filesystem::path ca_file() const { return certs_.path / "ca.pem"; }
  // GET of a control path (e.g. "/_fw/requests") straight from the test.
  nlohmann::json control(const std::string& path_and_query);
  void stop();

 private:
  TempDir certs_;
  process::Child child_;
  std::uint16_t http_ = 0, https_ = 0;
};

// tinyproxy on 127.0.0.1:port, forwarding every request to `upstream_port` (the fake world acting
// as the outside world behind the proxy).
class Tinyproxy {
 public:
  Tinyproxy(std::uint16_t port, std::uint16_t upstream_port);
  ~Tinyproxy();

 private:
  TempDir dir_;
  process::Child child_;
};

// microsocks (SOCKS5) on 127.0.0.1:port.
class Microsocks {
 public:
  explicit Microsocks(std::uint16_t port);
  ~Microsocks();

 private:
  process::Child child_;
};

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

std::string read_file(const std::filesystem::path& p);

// A failure text without its closing hint (the hint names whatever accelerator runs on the
// machine, which other tests may start).
std::string without_hint(const std::string& text);

}  // namespace varo::net::test
