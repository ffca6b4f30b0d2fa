#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/command_registry.hpp"
#include "matches/store.hpp"

namespace varo::matches {

// This feature's rows of the command table (names, modes, arguments, states), which app/ declares.
std::span<const commands::CommandRow> command_rows();
// Binds this feature's handlers into the command table.
void register_commands(commands::CommandRegistry& registry);
// The automatic-recording state behind matches_status and matches_set_enabled.
void register_states(commands::StateRegistry& states);

// The user's correction of one record: placement, kills, assists, knockdowns, damage,
// survivalSeconds, revives, respawns in that order.
struct MatchPatch {
  std::optional<std::string> legend;
  std::array<std::optional<std::uint32_t>, 8> values;
};

// The legend name as the table writes it: white space trimmed, ASCII letters without case.
std::optional<std::string> canonical_legend_name(std::string_view name);
// An object, or an array of exactly nine values in the table's order.
Result<MatchPatch> parse_patch(const nlohmann::ordered_json& v);

Result<MatchRecord> update_record(std::string_view id, const MatchPatch& patch);
Result<MatchRecord> import_screenshot(std::string_view path);
Result<std::string> evidence_data_url(std::string_view id);
Result<nlohmann::ordered_json> list_json();

}  // namespace varo::matches
