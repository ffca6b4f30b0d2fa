#include "net/tests/net_test_support.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/proxy.hpp"

namespace varo::net::test {

namespace fs = std::filesystem;

namespace {

const bool g_isolated = fakeworld::enter_private_network();

[[maybe_unused]] const bool g_quick_exit = fakeworld::quick_exit_after_tests();

process::Child start(process::Spec spec) {
  spec.pipe_stdin = false;
  auto child = process::spawn(spec);
  if (!child) throw std::runtime_error("cannot start " + spec.program.string() + ": " + child.error());
  return std::move(*child);
}

}  // namespace

bool isolated() { return g_isolated; }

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

Tinyproxy::Tinyproxy(std::uint16_t port, std::uint16_t upstream_port) : fakeworld::Tinyproxy(port, upstream_port) {
  if (!started()) throw std::runtime_error("tinyproxy did not start");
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
