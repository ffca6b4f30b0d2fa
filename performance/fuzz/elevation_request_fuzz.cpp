// Fuzz target: the request file as the elevated helper reads and checks it, and its result text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "performance/elevated/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace helper = varo::performance::elevation::helper;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = helper::parse_request(text);
  if (!r) return 0;
  if (helper::validate_request(*r, 1'700'000'000'000ULL)) {
    // Whatever passes the checks names a file in one folder only.
    for (char c : r->requestId)
      if (c == '/' || c == '.' || c == '\0') __builtin_trap();
  }
  for (const auto& a : r->actions)
    if (!helper::action_from_id(a)) __builtin_trap();
  return 0;
}
