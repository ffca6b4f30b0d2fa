#include "matches/vision.hpp"

#include <string>

#include "core/library.hpp"
#include "matches/vision_module.hpp"

// A program with the vision code built in (the fuzz targets, which look into OpenCV's decoding
// with their own instrumentation) has the entry itself; the others load it from the module.
extern "C" const varo::matches::vision::ModuleEntry* varo_vision_module_entry() __attribute__((weak));

namespace varo::matches::vision {

namespace {

Result<const ModuleEntry*> open_module() {
  if (varo_vision_module_entry) return varo_vision_module_entry();
  const auto lib = VARO_TRY(library::Library::open_beside_program(kModuleFile, "图像识别模块"));
  const auto entry_fn = lib.function<const ModuleEntry*()>(kModuleEntrySymbol);
  const ModuleEntry* entry = entry_fn ? entry_fn() : nullptr;
  if (!entry || entry->version != kModuleVersion)
    return fail(std::string("图像识别模块 ") + kModuleFile + " 与本程序版本不符");
  return entry;
}

constinit library::OnFirstUse<const ModuleEntry*> g_module{open_module};

Result<const ModuleEntry*> module() { return *VARO_TRY(g_module.get()); }

}  // namespace

Result<Decoded> decode(std::string_view bytes) { return VARO_TRY(module())->decode(bytes); }

Result<std::optional<Features>> sift(const std::uint8_t* rgba, int side) {
  return VARO_TRY(module())->sift(rgba, side);
}

Result<std::optional<Shades>> shades_for_reading(const std::uint8_t* rgb, std::uint32_t width, std::uint32_t x0,
                                                 std::uint32_t y0, const std::uint8_t* mask, int mask_width,
                                                 int mask_height, int gap) {
  return VARO_TRY(module())->shades_for_reading(rgb, width, x0, y0, mask, mask_width, mask_height, gap);
}

Result<Grey> scaled_with_margin(const Grey& g, double scale, int pad) {
  return VARO_TRY(module())->scaled_with_margin(g, scale, pad);
}

}  // namespace varo::matches::vision
