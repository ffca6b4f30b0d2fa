#pragma once
// The score-matrix page reader: one day's per-game placements and kills of every team, and each
// game's map and ban from the replay banners. A text scanner over fixed markers, not an HTML parser.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace varo::algs_matrix {

inline constexpr const char* kNoMatrixMarker = "矩阵页未找到 score-matrix 标记";
inline constexpr const char* kNoGamesYet = "这一场还没开打，暂时没有逐局数据";
inline constexpr const char* kNoTeamRows = "矩阵页未解析出任何队伍行";

// Points of placements 1..20; only the total cross-check uses them.
inline constexpr std::array<std::uint32_t, 20> PLACEMENT_POINTS = {12, 9, 7, 5, 4, 3, 3, 2, 2, 2,
                                                                   1,  1, 1, 1, 1, 0, 0, 0, 0, 0};

// The tournament-statistics website's origin ("https://host").
std::string site_origin();
// "{origin}/algs/{split}/{league}/{region}/{stage, spaces as %20}/{day}": parts already validated.
std::string matrix_page_url(std::string_view split, std::string_view league_segment, std::string_view region,
                            std::string_view stage, std::string_view day);
// Drops every tag (and a stray '>'); character references stay as written.
std::string strip_tags(std::string_view html);
// {"series","teams":[{"name","total","games":[{"p","k"}]}],"bans_by_game","maps_by_game"}.
// `every_cell_read`, when given, tells whether every placement and kills cell read as a number.
Result<nlohmann::ordered_json> parse_matrix_page(std::string_view page, bool* every_cell_read = nullptr);
// A stored matrix read back by the document's rules (arrays of values accepted), normalised to
// the object form; none when it breaks them.
std::optional<nlohmann::ordered_json> read_matrix_document(const nlohmann::ordered_json& doc);

}  // namespace varo::algs_matrix
