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
#include "tools/fakeworld/fixture.hpp"

namespace varo::net::test {

// True when this process runs in a network namespace of its own (entered before main).
bool isolated();

// Runs a task on the runtime and waits for its result.
template <class T>
T run(runtime::Task<T> task) {
  runtime::start();
  return boost::asio::co_spawn(runtime::executor(), std::move(task), boost::asio::use_future).get();
}

using TempDir = fakeworld::ScratchDir;

// Points LOCALAPPDATA at a fresh folder, clears proxy variables and forgets proxy caches.
struct CleanNetState {
  CleanNetState();
  ~CleanNetState();
  TempDir local;
};

// The fake world on 127.0.0.1 (HTTP and HTTPS with a test CA made now).
class FakeWorld : public fakeworld::World {
 public:
  explicit FakeWorld(std::filesystem::path fixtures)
      : World(std::move(fixtures), {"api.example.com", "relay.example.com"}) {}
};

// tinyproxy on 127.0.0.1:port, forwarding every request to `upstream_port` (the fake world acting
// as the outside world behind the proxy).
// Throws when it does not start: these tests have nothing to check without it.
class Tinyproxy : public fakeworld::Tinyproxy {
 public:
  Tinyproxy(std::uint16_t port, std::uint16_t upstream_port);
};

// microsocks (SOCKS5) on 127.0.0.1:port.
class Microsocks {
 public:
  explicit Microsocks(std::uint16_t port);
  ~Microsocks();

 private:
  process::Child child_;
};

using fakeworld::BlackHole;
using fakeworld::dead_port;
using fakeworld::wait_for_port;

std::string read_file(const std::filesystem::path& p);

// A failure text without its closing hint (the hint names whatever accelerator runs on the
// machine, which other tests may start).
std::string without_hint(const std::string& text);

}  // namespace varo::net::test
