#pragma once
// One HTTP exchange as the account service speaks it, for features that run their own request
// loop over the routes: a fresh connection per call, an exact set of headers, a raw body, separate
// connect and total limits, at most one address the host name is pinned to, and never a redirect
// (a 3xx comes back as the answer). The application installs the real operation (net/) when it
// builds its command table; until then every exchange fails to build its client.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/runtime.hpp"

namespace varo::net_access {

struct Exchange {
  std::string method = "GET";  // "GET", "POST", "PUT" or "HEAD"
  std::string url;
  // Sent exactly; the client adds no header of its own (no user agent, no Accept).
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;   // sent as is; its Content-Type is one of `headers`
  std::optional<std::string> proxy;  // none: no proxy at all (the environment's is never used)
  // "host:port:address:port": this one connection of the host goes to that address.
  std::optional<std::string> pin;
  // A CA file trusted for this exchange instead of the system's (a local service's own CA).
  std::optional<std::string> ca_file;
  std::chrono::milliseconds connect_timeout{2000};
  std::chrono::milliseconds total_timeout{15000};
  std::size_t max_body_bytes = 65536;
};

struct ExchangeReply {
  std::uint16_t status = 0;
  std::string body;  // the bytes as sent, not decoded
};

enum class ExchangeFault {
  Build,     // the client could not be made
  Connect,   // name, TCP, proxy or TLS set-up failed, or the connect limit ran out: nothing was sent
  Request,   // the connection stood, then the exchange failed before an answer's body began
  Body,      // the answer's body could not be read
  TooLarge,  // the body was stated or found above the limit
};

struct ExchangeError {
  ExchangeFault fault = ExchangeFault::Request;
  std::string text;  // the HTTP layer's own description
};

using ExchangeResult = std::expected<ExchangeReply, ExchangeError>;

struct ExchangeServices {
  std::function<runtime::Task<ExchangeResult>(Exchange)> exchange;
  // The user text after every route failed (last failure, route count, accelerator hint).
  std::function<std::string(const std::vector<std::string>& failures, std::size_t routes_tried)> describe_failure;
};

void install_exchange(ExchangeServices services);

runtime::Task<ExchangeResult> exchange(Exchange request);
std::string describe_network_failure(const std::vector<std::string>& failures, std::size_t routes_tried);

// Whether a TCP connection to the endpoint stands within the limit; the socket is closed again
// at once (a probe of who is listening, nothing is sent).
runtime::Task<bool> connects_within(boost::asio::ip::tcp::endpoint endpoint, std::chrono::milliseconds limit);

}  // namespace varo::net_access
