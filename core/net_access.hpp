#pragma once
// What the features need of the network layer (net/), reached through this table. The application
// installs the real operations when it builds its command table; until then there is no known
// proxy, no accelerator and no client.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace varo::net_access {

struct Services {
  // The routes after the direct one: each a proxy address, or none for a direct entry.
  std::function<runtime::Task<std::vector<std::optional<std::string>>>()> proxy_candidates;
  // The display name of a running game accelerator or proxy tool.
  std::function<std::optional<std::string>()> detect_accelerator;
  // One GET on the application's shared client (no proxy): the final status, or the client's
  // error text. The body is not read.
  std::function<runtime::Task<Result<std::uint16_t>>(std::string url, std::uint64_t timeout_secs,
                                                     std::string user_agent)>
      get_status;
};

void install(Services services);

runtime::Task<std::vector<std::optional<std::string>>> proxy_candidates();
std::optional<std::string> detect_accelerator();
runtime::Task<Result<std::uint16_t>> get_status(std::string url, std::uint64_t timeout_secs, std::string user_agent);

}  // namespace varo::net_access
