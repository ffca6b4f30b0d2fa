// Fuzz target: announcement markup through the block reader and the classifier.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "news/patch_feed.hpp"
#include "news/unicode_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace pf = varo::news::patch_feed;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& b : pf::markup_to_blocks(text)) {
    if (b.text.empty() || !varo::news::unicode::has_letter_or_digit(b.text)) __builtin_trap();
    // Rows join their cells as they are, so a row may end in the separator of an empty last cell.
    if (b.kind != pf::BlockKind::TableRow && (b.text.front() == ' ' || b.text.back() == ' ')) __builtin_trap();
    if (b.text.find('\x01') != std::string::npos || b.text.find('\x02') != std::string::npos) __builtin_trap();
    (void)pf::classify_line(b.text);
  }
  (void)pf::is_update_title(text);
  return 0;
}
