// libFuzzer entry: the transaction journal's reader. A record that reads must write back to text
// that reads as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "performance/journal.hpp"

using namespace varo::performance;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_snapshot(text);
  if (!parsed) return 0;
  (void)snapshot_usable(*parsed);
  try {
    auto again = parse_snapshot(serialize_snapshot(*parsed));
    if (!again || !(*again == *parsed)) std::abort();
  } catch (const std::exception&) {
    // Texts that are not valid UTF-8 cannot be written as JSON; the writer reports that.
  }
  return 0;
}
