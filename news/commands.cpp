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
}  // namespace

void register_commands(commands::CommandRegistry& registry) {
  bind_passthrough(registry, "predator", {});
  bind_passthrough(registry, "news", {});
  bind_passthrough(registry, "maprotation", {{"version", "2"}});
  registry.bind_async("ea_recap_stats", [](CallContext, Args args) -> runtime::Task<Result<json>> {
    co_return co_await ea_recap_stats(args.text("player"));
  });
  registry.bind_async("player_stats", [](CallContext, Args args) -> runtime::Task<Result<json>> {
    co_return co_await player_stats(PlayerStatsArgs{args.text("key"), args.text("player"), args.text("platform"),
                                                    args.opt_text("trnKey"), args.opt_text("tavilyKey"),
                                                    args.opt_text("uidHint")});
  });
}

}  // namespace varo::news
