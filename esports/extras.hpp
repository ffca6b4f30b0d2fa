#pragma once
// The landing-spot drafts of the maker's feed and the champions history of past final days.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/state_file.hpp"
#include "esports/scoreboard.hpp"

namespace varo::algs {

inline constexpr std::size_t kPoiDraftCapBytes = 400'000;
inline constexpr const char* kChampionsCacheFile = "algs-history.champions.cache.json";
// The champions cache, for the one reader (core/state_file.hpp).
extern const state_file::Kind kChampionsCacheKind;
inline constexpr std::uint64_t kChampionsFreshSecs = 86'400;

// The feed text to the normalised draft, or the Chinese refusal.
Result<nlohmann::ordered_json> read_poi_draft(std::string_view body);
runtime::Task<Result<nlohmann::ordered_json>> load_poi_draft();

struct HistoryRow {
  std::string_view split, league, zh;
};
// The five past events in the order they are shown.
std::span<const HistoryRow> history_rows();
// {"split","league","zh","champion","runnerUp","top"} or none for a board without teams.
std::optional<nlohmann::ordered_json> champion_from_scoreboard(const AlgsScoreboard& board, const HistoryRow& row);
// The stored list when the cache text is fresh at `now` (seconds since 1970).
std::optional<nlohmann::ordered_json> fresh_champions(std::string_view cache_text, std::uint64_t now);
// The cached list in `file` while it is fresh.
std::optional<nlohmann::ordered_json> cached_champions(const std::filesystem::path& file, std::uint64_t now);
runtime::Task<Result<nlohmann::ordered_json>> load_champions(bool force);

}  // namespace varo::algs
