#include "liveapi/messages.hpp"

#include <algorithm>

#include "core/command_registry.hpp"

namespace varo::liveapi {

TextMessage classify_text(std::string_view text) {
  if (text.size() > kMaxTextBytes) return {TextKind::TooLong, {}};
  json value = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || commands::nested_deeper_than(value, kMaxEventNesting)) return {TextKind::Invalid, {}};
  // Only the top level counts, and a key counts whatever its value (null included).
  if (value.is_object() && (value.contains("gameVersion") || value.contains("apiVersion")))
    return {TextKind::Session, std::move(value)};
  return {TextKind::Event, std::move(value)};
}

json binary_event(std::span<const std::uint8_t> payload) {
  json data = json::array();
  const std::size_t shown = std::min(payload.size(), kBinaryDataBytes);
  data.get_ref<json::array_t&>().reserve(shown);
  for (std::size_t i = 0; i < shown; ++i) data.push_back(payload[i]);
  json event = json::object();
  event["category"] = "_binary_frame";
  event["len"] = payload.size();
  event["data"] = std::move(data);
  return event;
}

}  // namespace varo::liveapi
