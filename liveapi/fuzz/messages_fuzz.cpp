// libFuzzer entry: any bytes as a text message of the game's client (classified, and a value that
// is passed on printed the way the event bus prints it), and as a binary message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "liveapi/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varo::liveapi;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const TextMessage m = classify_text(text);
  if (m.kind == TextKind::Session || m.kind == TextKind::Event) {
    (void)m.value.dump(-1, ' ', false, json::error_handler_t::replace);
    const bool session = m.value.is_object() && (m.value.contains("gameVersion") || m.value.contains("apiVersion"));
    if (session != (m.kind == TextKind::Session)) std::abort();
  }
  if ((m.kind == TextKind::TooLong) != (size > kMaxTextBytes)) std::abort();
  const json e = binary_event(std::span(data, size));
  if (e["len"] != size || e["data"].size() != std::min(size, kBinaryDataBytes)) std::abort();
  (void)e.dump();
  return 0;
}
