#include <fmt/format.h>

#include "performance/plan.hpp"

namespace varo::performance {

Status deserialize_plan_mode(const nlohmann::json& v) {
  if (v.is_string()) {
    const auto s = v.get<std::string>();
    if (s == "competitive") return {};
    return fail(fmt::format("unknown variant `{}`, expected `competitive`", s));
  }
  if (v.is_object()) {
    if (v.size() != 1) return fail("invalid value: map, expected map with a single key");
    const auto it = v.begin();
    const std::string key = it.key();
    const auto& value = it.value();
    if (key != "competitive") return fail(fmt::format("unknown variant `{}`, expected `competitive`", key));
    if (!value.is_null()) return fail("invalid type: expected unit");
    return {};
  }
  return fail("invalid type: expected string or map");
}

}  // namespace varo::performance
