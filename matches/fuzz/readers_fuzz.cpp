// Fuzz target: the input's bytes as a small picture through the readers that work on a value's
// pixels: the templates' reading of the box (widened as it is for values that run on), and each
// glyph's shape checks for every digit. The OCR engine is not loaded here, so what it would add is
// left out; what indexes the pixels around it is not.
#include <cstddef>
#include <cstdint>

#include "matches/image.hpp"
#include "matches/recognize.hpp"
#include "matches/templates.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace img = varo::matches::image;
  namespace rec = varo::matches::recognize;
  namespace tpl = varo::matches::templates;
  static const auto builtin = tpl::load_templates();
  if (!builtin || size < 6) return 0;
  img::DecodedImage picture;
  picture.width = 1 + data[0] % 96;
  picture.height = 1 + data[1] % 48;
  picture.content = {0, 0, picture.width, picture.height};
  const std::size_t bytes = std::size_t(picture.width) * picture.height * 3;
  for (std::size_t i = 0; i < bytes; ++i) picture.pixels.push_back(6 + i < size ? data[6 + i] : 0);
  // A box anywhere, even past the picture's edges, as a screen's layout may place it.
  const img::PixelRect box{data[2] % 100u, data[3] % 50u, data[2] % 100u + 1 + data[4] % 100u,
                           data[3] % 50u + 1 + data[5] % 50u};
  for (auto rule : {img::BinarizeRule::Yellow, img::BinarizeRule::Brightness})
    for (bool separators : {false, true})
      if (auto text = rec::box_digit_text(*builtin, picture, box, rule, 2, separators); text && text->size() > 16)
        __builtin_trap();
  auto mask = img::binarize(picture, box, img::BinarizeRule::Brightness);
  for (const auto& g : tpl::split_glyphs(mask, 1))
    for (char d = '0'; d <= '9'; ++d) (void)rec::shape_denies(d, g);
  return 0;
}
