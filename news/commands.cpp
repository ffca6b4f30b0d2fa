#include "news/commands.hpp"

#include "news/ea_recap.hpp"
#include "news/player_stats.hpp"
#include "news/stats_api.hpp"

namespace varo::news {

namespace {
using commands::Args;
using commands::CallContext;
using json = nlohmann::ordered_json;

// The statistics API's documents passed through unchanged: the endpoint and its fixed pairs.
void bind_passthrough(commands::CommandRegistry& registry, const char* name, QueryPairs pairs) {
  registry.bind_async(name, [name, pairs](CallContext, Args args) -> runtime::Task<Result<json>> {
    co_return co_await stats_api_call(name, pairs, args.text("key"));
  });
}
// Built outside the coroutine: GCC 12 destroys a braced temporary handed to a coroutine twice.
PlayerStatsArgs player_stats_args(const Args& args) {
  PlayerStatsArgs a;
  a.key = args.text("key");
  a.player = args.text("player");
  a.platform = args.text("platform");
  a.trn_key = args.opt_text("trnKey");
  a.tavily_key = args.opt_text("tavilyKey");
  a.uid_hint = args.opt_text("uidHint");
  return a;
}
}  // namespace

void register_commands(commands::CommandRegistry& registry) {
  bind_passthrough(registry, "predator", {});
  bind_passthrough(registry, "news", {});
  bind_passthrough(registry, "maprotation", {{"version", "2"}});
  registry.bind_async("ea_recap_stats", [](CallContext, Args args) -> runtime::Task<Result<json>> {
    co_return co_await ea_recap_stats(args.text("player"));
  });
  registry.bind_async("player_stats", [](CallContext, Args args) -> runtime::Task<Result<json>> {
    auto a = player_stats_args(args);
    co_return co_await player_stats(std::move(a));
  });
}

}  // namespace varo::news
