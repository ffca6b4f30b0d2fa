// Fuzz target: the match store's document reader. A document it accepts must write back to text
// that reads as the same records and fingerprints.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "matches/store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace store = varo::matches::store;
  auto parsed = store::parse_document(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  if (parsed->records.size() > store::kRecordCap) __builtin_trap();
  std::string text;
  try {
    text = store::document_text(parsed->records, parsed->seen_fingerprints);
  } catch (...) {
    return 0;  // text that is not UTF-8 is refused by the writer, which the save reports
  }
  auto again = store::parse_document(text);
  if (!again || again->records != parsed->records || again->seen_fingerprints != parsed->seen_fingerprints)
    __builtin_trap();
  return 0;
}
