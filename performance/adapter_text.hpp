#pragma once
// Helpers shared by the adapters' text side and their system side.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace varo::performance::detail {

// A target rest "{key}:{name}" split at its last ":" into "HKCU\{key}" and the name.
std::optional<std::pair<std::string, std::string>> split_hkcu(std::string_view rest);
// A decimal u32 with an optional leading "+".
std::optional<std::uint32_t> parse_u32_plus(std::string_view t);
// Hexadecimal digits (an optional leading "+") within 32 bits.
std::optional<std::uint32_t> parse_hex_u32(std::string_view t);
// The loose finders' line rule: the trimmed line starts with the name, the data follows the type.
std::optional<std::string> loose_data(std::string_view line, std::string_view name, std::string_view type);
// The executable path check shared by the compatibility-layer and graphics adapters.
Result<std::string> validate_path(std::string_view path, std::string_view refusal);

}  // namespace varo::performance::detail
