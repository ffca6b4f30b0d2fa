#pragma once
// Loose reading of the members of feed documents: a member of the wrong type reads as its default,
// so one odd field never costs a whole feed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace varo::news::feedjson {

using json = nlohmann::ordered_json;

// One JSON document; the reader's own message on a syntax error (invalid UTF-8 included).
Result<json> parse(std::string_view body);

// The member when it is a string, else "".
std::string text(const json& object, std::string_view key);
// The member when it is a boolean, else `fallback`.
bool flag(const json& object, std::string_view key, bool fallback);
// An integer written without sign, fraction or exponent that fits in 64 bits.
std::optional<std::uint64_t> whole(const json& object, std::string_view key);
// An integer (negative ones included) that fits in a signed 64-bit integer.
std::optional<std::int64_t> signed_int(const json& object, std::string_view key);
// The member, or null when the object lacks it (or is no object).
const json& member(const json& object, std::string_view key);

bool non_empty_object(const json& v);

}  // namespace varo::news::feedjson
