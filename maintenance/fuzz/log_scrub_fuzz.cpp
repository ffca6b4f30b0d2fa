// libFuzzer target (scripts/fuzz log_scrub): the masking of log text fed arbitrary bytes. Masks are
// inserted only at ASCII boundaries, so valid UTF-8 stays valid; and the scrub is idempotent: a
// second pass over its output finds nothing left to mask and changes nothing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/text.hpp"
#include "maintenance/log_upload/log_upload.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto once = varo::log_upload::scrub(text);
  if (varo::text::is_valid_utf8(text) && !varo::text::is_valid_utf8(once)) __builtin_trap();
  if (varo::log_upload::scrub(once) != once) __builtin_trap();
  return 0;
}
