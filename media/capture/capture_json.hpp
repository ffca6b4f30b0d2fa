#pragma once
// Strict reader for the helper's JSON documents (source list, microphone list, capability report).
// Unlike a lenient DOM parser it keeps repeated keys and the position of every value, so a document
// can be refused with "duplicate field `x` at line 1 column 40" or "missing field `x` …".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace varo::media::capture::json_read {

struct Pos {
  std::size_t line = 1;
  std::size_t column = 0;
};

struct Member;

struct Value {
  enum class Type { Null, Bool, Number, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::string text;  // a string's value, or a number's literal text
  std::vector<Value> items;
  std::vector<Member> members;  // in document order, repeats kept
  std::vector<Pos> key_end;     // position just after each member's key
  Pos end;                      // position of the value's last character
};

// One member of an object (a pair would need the value's type complete inside Value).
struct Member {
  std::string first;
  Value second;
};

// One whole document: white space may surround it, nothing else may follow.
Result<Value> parse(std::string_view text);

std::string at(std::string_view what, Pos pos);
// "string \"x\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null", "sequence", "map".
std::string describe(const Value& v);

// Typed reads of one value; errors are full descriptions with the value's position.
Result<std::string> as_string(const Value& v);
Result<bool> as_bool(const Value& v);
Result<std::uint32_t> as_u32(const Value& v);

// Walks an object's members for a struct: calls `on_field(key, value)` for known keys (after the
// duplicate check), skips unknown ones, and checks the required keys at the end.
template <class OnField>
Status read_struct(const Value& v, std::string_view struct_name, const std::vector<std::string_view>& known,
                   const std::vector<std::string_view>& required, OnField&& on_field) {
  if (v.type != Value::Type::Object)
    return fail(at("invalid type: " + describe(v) + ", expected struct " + std::string(struct_name), v.end));
  std::vector<bool> seen(known.size(), false);
  for (std::size_t m = 0; m < v.members.size(); ++m) {
    const auto& [key, value] = v.members[m];
    std::size_t k = 0;
    while (k < known.size() && known[k] != key) ++k;
    if (k == known.size()) continue;
    if (seen[k]) return fail(at("duplicate field `" + key + "`", v.key_end[m]));
    seen[k] = true;
    Status s = on_field(std::string_view(key), value);
    if (!s) return s;
  }
  for (auto req : required) {
    std::size_t k = 0;
    while (k < known.size() && known[k] != req) ++k;
    if (k == known.size() || !seen[k]) return fail(at("missing field `" + std::string(req) + "`", v.end));
  }
  return {};
}

// An array whose elements are read by `each(value)`.
template <class Each>
Status read_array(const Value& v, std::string_view expected, Each&& each) {
  if (v.type != Value::Type::Array)
    return fail(at("invalid type: " + describe(v) + ", expected " + std::string(expected), v.end));
  for (const auto& item : v.items) {
    Status s = each(item);
    if (!s) return s;
  }
  return {};
}

// An array of structs, each read by `read_one(value, T&)`.
template <class T, class ReadOne>
Result<std::vector<T>> read_vector(const Value& v, ReadOne&& read_one) {
  std::vector<T> out;
  VARO_TRY(read_array(v, "a sequence", [&](const Value& item) -> Status {
    T entry;
    VARO_TRY(read_one(item, entry));
    out.push_back(std::move(entry));
    return {};
  }));
  return out;
}

}  // namespace varo::media::capture::json_read
