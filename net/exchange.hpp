#pragma once
// One HTTP exchange as the account service speaks it, for features that run their own request
// loop over the routes: a fresh connection per call, an exact set of headers, a raw body, separate
// connect and total limits, at most one address the host name is pinned to, and never a redirect
// (a 3xx comes back as the answer).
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

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace varo::net {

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

runtime::Task<ExchangeResult> exchange(Exchange request);

// One GET on the shared client (no proxy): the final status, or the client's error text. The
// body is not read.
runtime::Task<Result<std::uint16_t>> get_status(std::string url, std::uint64_t timeout_secs, std::string user_agent);

// Whether a TCP connection to the endpoint stands within the limit; the socket is closed again
// at once (a probe of who is listening, nothing is sent).
runtime::Task<bool> connects_within(boost::asio::ip::tcp::endpoint endpoint, std::chrono::milliseconds limit);

#ifdef VARO_TEST_BUILD
namespace testing {
// Stand-ins for the network that unit tests script; an empty function (or none) gives the real
// operation back.
using ExchangeScript = std::function<runtime::Task<ExchangeResult>(Exchange)>;
using StatusScript =
    std::function<runtime::Task<Result<std::uint16_t>>(std::string url, std::uint64_t timeout_secs, std::string ua)>;
void script_exchanges(ExchangeScript script);
void script_status(StatusScript script);
}  // namespace testing
#endif

}  // namespace varo::net
