#include "news/commands.hpp"

#include "news/ea_recap.hpp"
#include "news/leaderboard.hpp"
#include "news/limited.hpp"
#include "news/map_cache.hpp"
#include "news/patch_feed.hpp"
#include "news/patch_zh.hpp"
#include "news/player_stats.hpp"
#include "news/publisher_news.hpp"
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
  registry.bind_async("varo_limited", [](CallContext, Args) -> runtime::Task<Result<json>> {
    co_return co_await limited::varo_limited();
  });
  registry.bind_async("predator_leaderboard", [](CallContext, Args) -> runtime::Task<Result<json>> {
    co_return co_await leaderboard::predator_leaderboard();
  });
  registry.bind_async("predator_history", [](CallContext, Args) -> runtime::Task<Result<json>> {
    co_return co_await leaderboard::predator_history();
  });
  registry.bind_async(
      "patch_zh", [](CallContext, Args) -> runtime::Task<Result<json>> { co_return co_await patch_zh::patch_zh(); });
  registry.bind_async("patch_feed", [](CallContext, Args) -> runtime::Task<Result<json>> {
    co_return co_await patch_feed::patch_feed();
  });
  registry.bind_async(
      "news_zh", [](CallContext, Args) -> runtime::Task<Result<json>> { co_return co_await publisher::news_zh(); });
  registry.bind_async("news_article", [](CallContext, Args args) -> runtime::Task<Result<json>> {
    auto slug = args.text("slug");
    co_return co_await publisher::news_article(std::move(slug));
  });
  registry.bind_async("cache_map_assets", [](CallContext, Args args) -> runtime::Task<Result<json>> {
    auto urls = args.texts("urls");
    co_return co_await map_cache::cache_map_assets(std::move(urls));
  });
  registry.bind_async("player_stats", [](CallContext, Args args) -> runtime::Task<Result<json>> {
    auto a = player_stats_args(args);
    co_return co_await player_stats(std::move(a));
  });
}

}  // namespace varo::news
