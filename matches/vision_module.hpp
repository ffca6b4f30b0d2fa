#pragma once
// What the vision module hands the program that loads it: the operations of vision.hpp, as plain
// function pointers behind one C entry point.
#include "matches/vision.hpp"

namespace varo::matches::vision {

// Raised whenever the entry's layout changes: a module of another build is refused.
inline constexpr int kModuleVersion = 2;
inline constexpr const char* kModuleFile = "libvaro-vision.so";
inline constexpr const char* kModuleEntrySymbol = "varo_vision_module_entry";

struct ModuleEntry {
  int version;
  // The error: the picture codecs could not be loaded.
  Result<Decoded> (*decode)(std::string_view bytes);
  std::optional<Features> (*sift)(const std::uint8_t* rgba, int side);
  std::optional<Shades> (*shades_for_reading)(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t x0,
                                              std::uint32_t y0, const std::uint8_t* mask, int mask_width,
                                              int mask_height, int gap);
  Grey (*scaled_with_margin)(const Grey& g, double scale, int pad);
};

}  // namespace varo::matches::vision
