// Tesseract and Leptonica bring nine libraries of their own (the picture formats, OpenMP). Linked
// into the program they are loaded and relocated at every start, before the window can open,
// though only match recognition reads text; they live in a module loaded with the first picture
// read, once, and stay loaded.
#include <string>

#include "core/library.hpp"
#include "platform/ocr_module.hpp"

namespace varo::platform::ocr {

namespace {

Result<const ModuleEntry*> open_module() {
  // Local: a lookup by name from inside the module (the OpenMP settings of
  // run_engines_on_this_thread_alone) still searches the libraries the module brought.
  const auto lib = VARO_TRY(library::Library::open_beside_program(kModuleFile, "文字识别模块"));
  const auto entry_fn = lib.function<const ModuleEntry*()>(kModuleEntrySymbol);
  const ModuleEntry* entry = entry_fn ? entry_fn() : nullptr;
  if (!entry || entry->version != kModuleVersion)
    return fail(std::string("文字识别模块 ") + kModuleFile + " 与本程序版本不符");
  return entry;
}

constinit library::OnFirstUse<const ModuleEntry*> g_module{open_module};

Result<const ModuleEntry*> module() { return *VARO_TRY(g_module.get()); }

}  // namespace

void run_engines_on_this_thread_alone() {
  if (const auto m = module()) (*m)->run_engines_on_this_thread_alone();
}

std::expected<Engine*, Error> Engine::for_this_thread() {
  const auto m = module();
  if (!m) return std::unexpected(Error{Failure::Unavailable, m.error()});
  return (*m)->for_this_thread();
}

std::expected<Page, Error> Engine::read(const std::uint8_t* rgb, int width, int height, std::chrono::milliseconds limit,
                                        std::optional<Area> area) {
  // An engine exists only once the module has loaded.
  return (*g_module)->read(this, rgb, width, height, limit, area);
}

std::expected<std::vector<Engine::Symbol>, Error> Engine::read_line(const std::uint8_t* grey, int width, int height,
                                                                    const std::string& allowed,
                                                                    std::chrono::milliseconds limit) {
  // An engine exists only once the module has loaded.
  return (*g_module)->read_line(this, grey, width, height, allowed, limit);
}

}  // namespace varo::platform::ocr
