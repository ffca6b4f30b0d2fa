#include "news/feed_json.hpp"

#include <limits>

#include "core/error_detail.hpp"

namespace varo::news::feedjson {

Result<json> parse(std::string_view body) {
  try {
    return json::parse(body.begin(), body.end());
  } catch (const json::exception& e) {
    // Callers name what failed to parse; the reader's own words go behind 详情.
    return fail(text::with_detail("", e.what()));
  }
}

const json& member(const json& object, std::string_view key) {
  static const json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

std::string text(const json& object, std::string_view key) {
  const json& v = member(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

bool flag(const json& object, std::string_view key, bool fallback) {
  const json& v = member(object, key);
  return v.is_boolean() ? v.get<bool>() : fallback;
}

std::optional<std::uint64_t> whole(const json& object, std::string_view key) {
  // The reader keeps every integer written without a sign as unsigned ("-0" stays signed).
  const json& v = member(object, key);
  if (!v.is_number_unsigned()) return std::nullopt;
  return v.get<std::uint64_t>();
}

std::optional<std::int64_t> signed_int(const json& object, std::string_view key) {
  const json& v = member(object, key);
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

bool non_empty_object(const json& v) { return v.is_object() && !v.empty(); }

}  // namespace varo::news::feedjson
