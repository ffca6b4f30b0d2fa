#include "net/commands.hpp"

#include "core/net_access.hpp"
#include "net/exchange.hpp"
#include "net/http_client.hpp"
#include "net/proxy.hpp"

namespace varo::net {

namespace {

runtime::Task<std::vector<std::optional<std::string>>> candidate_proxies() {
  std::vector<std::optional<std::string>> out;
  for (const auto& route : co_await proxy_candidates()) out.push_back(route.proxy);
  co_return out;
}

runtime::Task<Result<std::uint16_t>> status_of(std::string url, std::uint64_t timeout_secs, std::string user_agent) {
  auto client = shared_client(std::nullopt, timeout_secs, std::move(user_agent), false);
  if (!client) co_return fail(client.error());
  HttpRequest req;
  req.url = std::move(url);
  // The body is not wanted; the limit keeps a misbehaving server from filling memory.
  req.max_body_bytes = 1 << 20;
  auto resp = co_await (*client)->send(req);
  if (!resp) co_return fail(resp.error().text());
  co_return resp->status;
}

}  // namespace

// The features reach the network layer through the core's table; filled with the table of commands.
void install_net_access() {
  net_access::install({candidate_proxies, [] { return detect_accelerator(); }, status_of});
  install_exchange();
}

void register_commands(commands::CommandRegistry& registry) {
  install_net_access();
  registry.bind_sync("get_custom_proxy", [](commands::CallContext&, const commands::Args&) -> Result<commands::json> {
    return commands::json(get_custom_proxy());
  });
  registry.bind_sync("set_custom_proxy",
                     [](commands::CallContext&, const commands::Args& args) -> Result<commands::json> {
                       VARO_TRY(set_custom_proxy(args.text("proxy")));
                       return commands::json(nullptr);
                     });
}

}  // namespace varo::net
