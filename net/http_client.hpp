#pragma once
// HTTP clients on libcurl. A client fixes its proxy, user agent and time-out; every transfer of
// every client runs on one curl multi driver thread, so a transfer waiting on the network holds no
// runtime thread, and cancelling the awaiting coroutine removes the transfer at once (its socket is
// closed, not left in the pool half-read).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace varo::net {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// What went wrong inside the HTTP client. The kind decides whether a route retries.
enum class ErrorKind {
  Connect,  // the connection (or proxy, or TLS handshake) could not be set up
  Timeout,  // the client's own total time limit
  Body,     // the response body could not be read or decoded
  Request,  // anything else (the request could not be built or sent, the peer hung up early)
  Aborted,  // the caller cancelled the transfer
};

struct ClientError {
  ErrorKind kind = ErrorKind::Request;
  std::string text;  // the client's own description, with the request URL in it
  // The connection (with its proxy tunnel and TLS) stood before the failure, so the request may
  // have reached the server.
  bool connected = false;
};

struct HttpRequest {
  std::string url;
  Pairs query;                                      // appended form-encoded to the URL's query, in order
  Pairs headers;                                    // added in order
  std::optional<nlohmann::ordered_json> json_body;  // present: POST with this JSON body
  std::size_t max_body_bytes = 0;
  // Requests that must say exactly what they send (an API with credentials) set the fields below.
  std::string method;                   // "GET", "POST", "PUT", "HEAD"; empty: GET, or POST with a body
  std::optional<std::string> raw_body;  // sent as is, with `raw_body_type` as its Content-Type
  std::string raw_body_type;
  std::uint64_t connect_timeout_ms = 0;  // 0: the total limit alone
  // One "host:port:address:port" line: that connection goes to the address, ahead of any other
  // mapping.
  std::optional<std::string> pin;
  // A CA file trusted in place of the system's for this request alone.
  std::optional<std::string> ca_file;
  bool follow_redirects = true;
  bool fresh_connection = false;  // a new connection, closed afterwards, never taken from the pool
  bool exact_headers = false;     // no User-Agent, Accept, Accept-Encoding or Expect of the client's own
  // Bytes mode: the body is kept exactly as received (segments, pictures, an exact API reply), and
  // the limit holds for what is read, byte for byte; otherwise it is decoded to UTF-8 text.
  bool bytes = false;
  // Called on the client's driver thread after every body block with the block's length and the
  // stated Content-Length (when there is one); keep it cheap.
  std::function<void(std::uint64_t block, std::optional<std::uint64_t> total)> on_chunk;
  // Set: the final answer's body goes here block by block as received (a download into a file),
  // not into the response, and `max_body_bytes` does not hold for it. Called on the driver thread
  // with the answer's status and stated length; false ends the transfer (ErrorKind::Body), the
  // sink keeping its own reason.
  std::function<bool(std::uint16_t status, std::optional<std::uint64_t> total, std::string_view block)> on_body;
  // Asked on the driver thread about once a second and at every block, also while nothing
  // arrives; true ends the transfer as cancelled (ErrorKind::Aborted). For a caller that cannot
  // cancel the awaiting coroutine (a blocking step).
  std::function<bool()> cancelled;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;  // decoded to UTF-8 from the charset named in the Content-Type (bytes mode: raw)
  Pairs headers;     // the final response's headers in order, names in lower case
};

// A body refused for its size; `length` is the stated or the decoded length.
struct BodyTooLarge {
  std::uint64_t length = 0;
  std::size_t limit = 0;
};

struct SendError {
  std::optional<ClientError> client;      // set for every HTTP-client error
  std::optional<BodyTooLarge> too_large;  // set for a body-size refusal
  std::string text() const;
};

// What a client may do beyond plain requests; each is off by default.
struct ClientOptions {
  // https for the request and every redirect.
  bool https_only = false;
  // Public addresses only, for addresses taken from outside answers: loopback, private and
  // link-local hosts are refused before connecting and again at every redirect (which this
  // client follows itself, so it sees each hop). Test builds let names of VARO_TEST_HOST_MAP
  // through, which stand for outside hosts.
  bool public_only = false;
  // Cookies that answers set are kept in the client and sent back on later requests to the same
  // site (a session with a web site). Such clients are never shared through shared_client.
  bool cookie_store = false;
  auto operator<=>(const ClientOptions&) const = default;
};

struct ClientKey {
  std::string user_agent;
  std::optional<std::string> proxy;
  std::uint64_t timeout_secs = 0;
  bool compress = false;
  ClientOptions options{};
  auto operator<=>(const ClientKey&) const = default;
};

struct CookieJar;

class Client {
 public:
  // Use build_client / shared_client.
  Client(ClientKey key, std::optional<std::string> effective_proxy, std::shared_ptr<CookieJar> cookies = nullptr)
      : key_(std::move(key)), proxy_(std::move(effective_proxy)), cookies_(std::move(cookies)) {}

  const ClientKey& key() const { return key_; }
  // The proxy actually used: none when the key had none or the address was refused.
  const std::optional<std::string>& proxy() const { return proxy_; }

  // One attempt: send the request, read the whole body within the time-out and the size limit.
  runtime::Task<std::expected<HttpResponse, SendError>> send(const HttpRequest& request) const;

 private:
  ClientKey key_;
  std::optional<std::string> proxy_;
  std::shared_ptr<CookieJar> cookies_;
};

using ClientPtr = std::shared_ptr<const Client>;

// The one place where a client is configured. Error: "客户端初始化失败：{}".
Result<ClientPtr> build_client(std::optional<std::string> proxy, std::uint64_t timeout_secs, std::string user_agent,
                               bool compress);
// One client per (user agent, proxy, time-out, compress) for the whole run.
Result<ClientPtr> shared_client(std::optional<std::string> proxy, std::uint64_t timeout_secs, std::string user_agent,
                                bool compress);
// The same with options: a client with a cookie store is built anew on every call; the others
// are shared per settings and options.
Result<ClientPtr> build_client(std::optional<std::string> proxy, std::uint64_t timeout_secs, std::string user_agent,
                               bool compress, ClientOptions options);
Result<ClientPtr> shared_client(std::optional<std::string> proxy, std::uint64_t timeout_secs, std::string user_agent,
                                bool compress, ClientOptions options);

// The URL with the pairs appended to its query, form-encoded (space as '+').
std::string url_with_query(std::string_view url, const Pairs& query);

// Body bytes to UTF-8 text: `charset` as named in a Content-Type ("gbk", "utf-8", …); unknown or
// empty means UTF-8. Invalid sequences become U+FFFD.
std::string decode_text(std::string_view bytes, std::string_view charset);
// The charset parameter of a Content-Type value, lower-cased; empty when none.
std::string charset_of(std::string_view content_type);

namespace testing {
// Makes every following build_client fail (true) or work again (false).
void fail_client_builds(bool fail);
std::size_t shared_client_count();
}  // namespace testing

}  // namespace varo::net
