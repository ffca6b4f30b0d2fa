#pragma once
// Ready-made requests over the route fetch and the client cache, each with the settings its
// callers share.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "net/route_fetch.hpp"

namespace varo {

inline constexpr const char* kDesktopBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36";
inline constexpr const char* kProgramUserAgent = "VaroVodorez/0.1";
inline constexpr std::uint64_t kRelayTimeoutSecs = 5;
inline constexpr std::size_t kRelayMaxBodyBytes = 8'388'608;
inline constexpr std::uint64_t kDataSourceTimeoutSecs = 12;

// A content source's page or document, as a desktop browser would read it, over all routes.
// A status other than 200: "数据源请求失败（HTTP 404 Not Found）".
runtime::Task<Result<std::string>> fetch_data_source(std::string url, std::size_t max_body_bytes);

// One GET over the direct route only.
runtime::Task<Result<RouteResponse>> fetch_on_shared_client(std::string url, std::string user_agent,
                                                            std::uint64_t timeout_secs, std::size_t max_body_bytes);

// The statistics relay request: ("auth", key) first, then the caller's pairs.
runtime::Task<std::expected<RouteResponse, RouteFailure>> fetch_via_relay(std::string key, QueryPairs pairs,
                                                                          std::string relay_url,
                                                                          std::chrono::milliseconds start_delay);

// The name the player-statistics lookup spawns the relay request by.
inline runtime::Task<std::expected<RouteResponse, RouteFailure>> stats_relay_task(
    std::string key, QueryPairs pairs, std::string relay_url, std::chrono::milliseconds head_start) {
  return fetch_via_relay(std::move(key), std::move(pairs), std::move(relay_url), head_start);
}

}  // namespace varo
