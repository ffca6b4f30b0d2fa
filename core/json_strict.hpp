#pragma once
// Strict reading of settings documents: one JSON value, nothing after it but white space, no
// byte-order mark, no key twice in an object. Every value's end is remembered by its JSON pointer,
// so a field that fails its type check can be reported with the line and column where it stands.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace varo::jsonutil {

struct StrictDoc {
  nlohmann::ordered_json value;
  std::string text;
  std::map<std::string, std::size_t, std::less<>> ends;  // JSON pointer → offset just past the value

  // " at line L column C" for the value at `pointer` (the nearest enclosing value when that one is
  // not known); empty for a document that did not come from text.
  std::string at(std::string_view pointer) const;
};

// Errors are the reader's descriptions, ending with " at line L column C".
Result<StrictDoc> parse_strict(std::string_view text);

// A key as one reference token of a JSON pointer ("~" as "~0", "/" as "~1").
std::string pointer_token(std::string_view key);

// "line L column C" of a byte offset (the column counts bytes from 1; 0 at a line's start).
std::string position_text(std::string_view text, std::size_t offset);

// Typed reading of one field's value; `where` is appended to the message (a position or nothing).
Result<std::uint32_t> read_u32(const nlohmann::ordered_json& v, std::string_view where);
Result<std::int64_t> read_i64(const nlohmann::ordered_json& v, std::string_view where);
Result<bool> read_bool(const nlohmann::ordered_json& v, std::string_view where);
Result<std::string> read_string(const nlohmann::ordered_json& v, std::string_view where);
// null, or a string.
Result<std::optional<std::string>> read_opt_string(const nlohmann::ordered_json& v, std::string_view where);

}  // namespace varo::jsonutil
