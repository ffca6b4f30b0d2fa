#pragma once
// One HTTP request over every route at once (or route by route): the first usable answer wins;
// when all fail, one Chinese text quotes the last failure, counts the routes and hints at
// accelerators and proxies, with URL secrets masked.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "net/http_client.hpp"
#include "net/proxy.hpp"

namespace varo {

using QueryPairs = net::Pairs;

struct RouteRequest {
  std::string url;
  std::optional<QueryPairs> query;
  QueryPairs headers;
  std::string user_agent;
  std::uint64_t timeout_secs = 0;
  std::size_t max_body_bytes = 0;
  std::optional<nlohmann::ordered_json> json_body;  // present: POST
  std::function<bool(std::uint16_t status, const std::string& body)> is_blocked_page;
  bool compress = false;
  bool one_at_a_time = false;
  bool bytes = false;                   // the body as received (see net::HttpRequest::bytes)
  net::ClientOptions client_options{};  // handed to net::shared_client with the route's proxy
};

using RouteResponse = net::HttpResponse;

struct RouteFailure {
  std::string message;
  std::optional<net::ClientError> first_error;
  bool transport_only = false;
};

// The failure as the default fetch gives it: message and transport flag only.
struct RouteFailureText {
  std::string message;
  bool transport_only = false;
};

// A failed route attempt: the detail text and the HTTP-client error behind it, when there is one.
struct RouteError {
  std::string detail;
  std::optional<net::ClientError> client;
};

runtime::Task<std::expected<RouteResponse, RouteFailure>> fetch_via_routes(RouteRequest request);

runtime::Task<std::expected<RouteResponse, RouteFailureText>> fetch_via_routes_default(
    std::string url, QueryPairs headers, std::string user_agent, std::optional<QueryPairs> query,
    std::uint64_t timeout_secs, std::size_t max_body_bytes);

runtime::Task<std::expected<RouteResponse, RouteFailure>> fetch_via_routes_task(std::string url, QueryPairs headers,
                                                                                std::string user_agent,
                                                                                std::optional<QueryPairs> query,
                                                                                std::uint64_t timeout_secs,
                                                                                std::size_t max_body_bytes);

// One route, at most one retry (400 ms later) after a connection, time-out or body error.
runtime::Task<std::expected<RouteResponse, RouteError>> fetch_on_route(net::ClientPtr client,
                                                                       const RouteRequest& request);

// One attempt.
runtime::Task<std::expected<RouteResponse, net::SendError>> send_on_route(const net::Client& client,
                                                                          const RouteRequest& request);

std::string route_label(const std::vector<Route>& routes, std::size_t index);

// Masks the values of key-like URL parameters and the password of URLs with credentials.
std::string mask_url_secrets(std::string_view text);

namespace net {
std::string describe_network_failure(const std::vector<std::string>& failures, std::size_t routes_tried);

// The pause before a route's single retry.
inline constexpr std::chrono::milliseconds kRetryDelay{400};
}  // namespace net

}  // namespace varo
