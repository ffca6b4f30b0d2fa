// Fuzz target: a line of the tunnel program's log through every reader of it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/text.hpp"
#include "share/link/tunnel_log.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace t = varo::share::tunnel;
  // The drain threads hand over repaired UTF-8, as here.
  auto line = varo::text::lossy_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string domain = "trycloudflare.com";
  auto message = t::tunnel_log_message(line);
  if (auto address = t::announced_address(message, domain)) {
    if (!t::is_public_tunnel_host(address->substr(8), domain)) __builtin_trap();
  }
  static t::LogThrottle throttle;
  if (auto relayed = t::describe_tunnel_log_line(throttle, line, std::chrono::steady_clock::now())) {
    auto safe = t::redact_tunnel_hosts(*relayed, domain);
    if (t::announced_address(safe, domain)) __builtin_trap();  // no address survives the redaction
  }
  auto compact = t::compact_log_text(line);
  if (compact.size() > 300 * 4 + 3) __builtin_trap();
  return 0;
}
