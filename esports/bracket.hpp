#pragma once
// The tournament overview page reader: the group, series, Survivor and Finals standings that the
// page carries in its anchors' "data-rankings" attributes and its teams-by-group script variable.
// A pure function of the page text.
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace varo::algs_matrix {

inline constexpr const char* kNoBracketData = "Overview 页未找到 data-rankings bracket 数据";

// {"groups":{…},"series":{…},"survivor":[…],"finals":[…]}, teams as {"name","score","wins"}.
Result<nlohmann::ordered_json> parse_bracket_page(std::string_view page);
// Whether a stored bracket document has every member the command returns.
bool is_bracket_document(const nlohmann::ordered_json& doc);

}  // namespace varo::algs_matrix
