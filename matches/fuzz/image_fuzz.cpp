// Fuzz target: screenshot bytes through the header reader, the size gate and the decoder, then
// trimming and a mask of the whole picture.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "matches/image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace img = varo::matches::image;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto header = img::read_header(bytes);
  auto decoded = img::decode_image(bytes);
  if (decoded) {
    // Nothing is decoded that the gate refuses, and the header told the truth about the size.
    if (!header || !img::size_supported(decoded->width, decoded->height)) __builtin_trap();
    if (decoded->pixels.size() != std::size_t(decoded->width) * decoded->height * 3) __builtin_trap();
    const auto& c = decoded->content;
    if (c.width == 0 || c.x + c.width > decoded->width || c.y + c.height > decoded->height) __builtin_trap();
    auto mask = img::binarize(*decoded, {c.x, c.y, c.x + c.width, c.y + c.height}, img::BinarizeRule::Yellow);
    if (mask.pixels.size() != std::size_t(mask.width) * mask.height) __builtin_trap();
  }
  return 0;
}
