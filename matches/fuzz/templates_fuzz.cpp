// Fuzz target: a template document through the loader; then the input's bytes as a mask through
// splitting, the glyph screen, reading and the diagnostic, against the built-in digits.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "matches/templates.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace tpl = varo::matches::templates;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = tpl::parse_templates(text);
  if (parsed)
    for (char d = '0'; d <= '9'; ++d)
      if (!parsed->digits.contains(std::string(1, d))) __builtin_trap();

  static const auto builtin = tpl::load_templates();
  if (!builtin || size < 2) return 0;
  varo::matches::image::BinaryMask mask;
  mask.width = 1 + data[0] % 64;
  mask.height = 1 + data[1] % 40;
  for (std::size_t i = 0; i < std::size_t(mask.width) * mask.height; ++i)
    mask.pixels.push_back(2 + i < size ? (data[2 + i] & 1) : 0);
  for (int gap : {1, 2}) {
    auto glyphs = tpl::split_glyphs(mask, gap);
    std::uint32_t M = tpl::tallest(glyphs);
    for (const auto& g : glyphs) {
      if (g.width < 2 || g.height == 0 || g.height > mask.height) __builtin_trap();
      (void)tpl::passes_screen(g, M);
      (void)tpl::classify_glyph(builtin->digits, g);
    }
    for (bool sep : {false, true})
      if (auto r = tpl::read_digits(builtin->digits, mask, gap, sep); r && (r->text.empty() || r->text.size() > 8))
        __builtin_trap();
  }
  if (tpl::explain_glyphs(builtin->digits, mask).size() != tpl::split_glyphs(mask, 2).size()) __builtin_trap();
  return 0;
}
