// libFuzzer entry: the automatic game mode's settings and journal readers. The first byte picks
// the reader; a record that reads must write back to text that reads as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "performance/auto_mode_files.hpp"

using namespace varo::performance::auto_mode;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    if (data[0] & 1) {
      auto parsed = parse_state(text);
      if (!parsed) return 0;
      auto again = parse_state(serialize_state(*parsed));
      if (!again || !(*again == *parsed)) std::abort();
    } else {
      auto parsed = parse_config(text);
      if (!parsed) return 0;
      auto again = parse_config(serialize_config(*parsed));
      if (!again || !(*again == *parsed)) std::abort();
    }
  } catch (const std::exception&) {
    // Texts that are not valid UTF-8 cannot be written as JSON; the writer reports that.
  }
  return 0;
}
