#pragma once
// Automatic switching: one filter per program in front, the desktop filter for every other.
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "display/filter.hpp"

namespace varo::color_filter {

struct AutoSwitchConfig {
  bool enabled = false;
  FilterParams desktop;
  std::map<std::string, FilterParams> per_game;  // normalised name → clamped parameters
};

// The command's argument: {enabled, desktop, per_game?} or [enabled, desktop, per_game?]; the
// per-game map normalised. Errors are the reader's messages.
Result<AutoSwitchConfig> read_autoswitch_config(const nlohmann::ordered_json& v);
// A per-game key as the map holds it; empty when the entry is dropped.
std::string normalize_game_key(const std::string& raw);

// The command body.
Status set_autoswitch(AutoSwitchConfig config);

// The watcher's choice for a foreground name (none: the desktop's).
FilterParams choose_params(const AutoSwitchConfig& config, const std::optional<std::string>& foreground);

#ifdef VARO_TEST_BUILD
// Completed watcher passes (tests wait for a count instead of a time).
std::uint64_t autoswitch_passes_for_tests();
#endif

}  // namespace varo::color_filter
