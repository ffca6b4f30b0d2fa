#pragma once
// One request to the outside statistics API, raced over two channels: the API's own address, and
// the maker's relay a moment later. The first usable answer wins by fixed rules.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "net/route_fetch.hpp"

namespace varo::news {

struct ChannelNone {};
struct ChannelJson {
  nlohmann::ordered_json value;
};
struct ChannelHttp {
  std::uint16_t status = 0;
  std::string body;
};
struct ChannelFailed {
  std::string message;
  std::optional<net::ClientError> cause;
  bool all_transport = false;
};
using ChannelOutcome = std::variant<ChannelNone, ChannelJson, ChannelHttp, ChannelFailed>;

ChannelOutcome classify_fetch_outcome(std::expected<RouteResponse, RouteFailure> result);

Result<nlohmann::ordered_json> stats_api_interpret(std::uint16_t status, std::string_view body);

// What the race settled on, and the log line it calls for (level, message), both masked.
struct Combined {
  Result<nlohmann::ordered_json> result;
  std::optional<std::pair<std::string, std::string>> log;
};
// `accelerator`: the running accelerator's display name, for the hint.
Combined combine_outcomes(const std::string& endpoint, const std::string& key, ChannelOutcome direct,
                          ChannelOutcome relay, const std::optional<std::string>& accelerator);

runtime::Task<Result<nlohmann::ordered_json>> stats_api_call(std::string endpoint, QueryPairs pairs, std::string key);

runtime::Task<Result<nlohmann::ordered_json>> stats_api_lookup_uid(std::string key, std::string uid,
                                                                   std::string platform);

// Two query pairs (built outside coroutines: GCC 12 miscompiles string literals in their braced
// initialisers there).
QueryPairs two_pairs(std::string n1, std::string v1, std::string n2, std::string v2);

// One GET over the routes; the failure reduced to its message.
runtime::Task<Result<RouteResponse>> fetch_via_routes_plain(std::string url, QueryPairs headers, std::string user_agent,
                                                            std::optional<QueryPairs> query, std::uint64_t timeout_secs,
                                                            std::size_t max_body_bytes);

// The relay's head start: shorter when an accelerator or proxy tool runs.
std::chrono::milliseconds relay_head_start();

}  // namespace varo::news
