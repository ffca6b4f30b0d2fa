#include "news/commands.hpp"

namespace varo::news {

namespace {

using commands::Mode;

// The rows of the command table this feature serves, in the table's order.
const commands::CommandRow kRows[] = {
    // News, patch notes and player statistics
    {"patch_zh", Mode::Async, ""},
    {"patch_feed", Mode::Async, ""},
    {"news", Mode::Async, "key:text"},
    {"news_zh", Mode::Async, ""},
    {"news_article", Mode::Async, "slug:text"},
    {"predator", Mode::Async, "key:text"},
    {"maprotation", Mode::Async, "key:text"},
    {"predator_history", Mode::Async, ""},
    {"predator_leaderboard", Mode::Async, ""},
    {"varo_limited", Mode::Async, ""},
    {"ea_recap_stats", Mode::Async, "player:text"},
    {"player_stats", Mode::Async, "key:text; trnKey:text?; tavilyKey:text?; uidHint:text?; player:text; platform:text"},
    {"cache_map_assets", Mode::Async, "urls:[text]"},
};

}  // namespace

std::span<const commands::CommandRow> command_rows() { return kRows; }

}  // namespace varo::news
