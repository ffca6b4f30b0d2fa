#pragma once
// Launch option lines as text: splitting, grouping, comparing, the launch-argument whitelist and the
// launch-address encoding. Pure functions over text.
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace varo::launcher {

inline constexpr std::string_view kManagedMarker = "// Varo Vodorez managed cfg v1";

using Group = std::vector<std::string>;
std::vector<std::string> option_tokens(std::string_view line);
std::vector<Group> option_groups(std::string_view line);
std::vector<Group> option_groups_of_lines(const std::vector<std::string>& lines);
// Groups lower-cased and sorted: two lines are equal in effect when these are equal.
std::vector<std::string> normalize_options(std::string_view line);
std::string option_key(const Group& g);
bool groups_equal(const Group& a, const Group& b);
std::string group_text(const Group& g);
bool is_managed_cfg_text(std::string_view text);
// The accepted lines, trimmed; the first rule a line breaks otherwise.
Result<std::vector<std::string>> validate_arg_lines(const std::vector<std::string>& lines);
std::vector<std::string> option_lines(std::string_view text);
std::string percent_encode(std::string_view text);

}  // namespace varo::launcher
