#pragma once
// The tournament parameters the statistics commands accept before anything is fetched: fixed
// lists compared exactly (callers that trim do so first), and the league's path segment.
#include <optional>
#include <string>
#include <string_view>

namespace varo::algs_matrix {

bool is_valid_split(std::string_view split);
// The website's path segment of a league name, or nothing for an unknown league.
std::optional<std::string> league_slug(std::string_view league);
bool is_valid_region(std::string_view region);
bool is_valid_stage(std::string_view stage);
bool is_valid_day_id(std::string_view day);

}  // namespace varo::algs_matrix
