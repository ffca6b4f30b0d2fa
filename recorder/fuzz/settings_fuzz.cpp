// libFuzzer target (scripts/fuzz recorder_settings): the strict settings reader with its positions,
// the hotkey parser and the file-name templates, fed arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json_strict.hpp"
#include "media/recording_settings.hpp"
#include "platform/hotkey_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto doc = jsonutil::parse_strict(text)) {
    for (const auto& [pointer, end] : doc->ends)
      if (end > size) __builtin_trap();
    (void)doc->at("/source/hwnd");
    (void)jsonutil::read_u32(doc->value, doc->at(""));
  }
  if (auto b = hotkey::parse(text); b && !(b->modifiers & hotkey::kModNoRepeat)) __builtin_trap();
  media::settings::FileNameContext ctx{"VT", "H.264", 60, 1920, 1080, 2026, 10, 28, 19, 15, 30};
  if (auto name = media::settings::render_file_name(text, ctx, "/tmp"); name && !name->ends_with(".mp4"))
    __builtin_trap();
  return 0;
}
