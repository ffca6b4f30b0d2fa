// libFuzzer entry: a console tool's output bytes through the charset guessing and the UTF-8 walks,
// and any text through the base64 decoder (which must round-trip what it accepts).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = varo::text::decode_console_output(bytes);
  if (!varo::text::is_valid_utf8(text)) std::abort();
  (void)varo::text::char_count(text);
  (void)varo::text::utf16_length(text);
  (void)varo::text::split_unicode_ws(text);
  (void)varo::text::trim_unicode(text);
  if (auto decoded = varo::text::base64_decode(bytes)) {
    // What the decoder takes, the encoder gives back up to the optional padding.
    std::string again = varo::text::base64_encode(*decoded);
    std::string_view given = bytes;
    while (!again.empty() && again.back() == '=') again.pop_back();
    while (!given.empty() && given.back() == '=') given.remove_suffix(1);
    if (decoded->size() % 3 == 0 && again != given) std::abort();
    if (varo::text::base64_decode(again) != decoded) std::abort();
  }
  return 0;
}
