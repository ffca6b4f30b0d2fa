// The entry of the text-recognition module (libvaro-ocr.so): the engine of ocr.cpp, with the
// Tesseract libraries it needs, is loaded by ocr_loader.cpp when a picture is first read.
#include "platform/ocr_module.hpp"

namespace {

std::expected<varo::platform::ocr::Engine*, varo::platform::ocr::Error> for_this_thread() {
  return varo::platform::ocr::Engine::for_this_thread();
}

std::expected<varo::platform::ocr::Page, varo::platform::ocr::Error> read(
    varo::platform::ocr::Engine* engine, const std::uint8_t* rgb, int width, int height,
    std::chrono::milliseconds limit, std::optional<varo::platform::ocr::Engine::Area> area) {
  return engine->read(rgb, width, height, limit, area);
}

std::expected<std::vector<varo::platform::ocr::Engine::Symbol>, varo::platform::ocr::Error> read_line(
    varo::platform::ocr::Engine* engine, const std::uint8_t* grey, int width, int height, const std::string& allowed,
    std::chrono::milliseconds limit) {
  return engine->read_line(grey, width, height, allowed, limit);
}

constexpr varo::platform::ocr::ModuleEntry kEntry{varo::platform::ocr::kModuleVersion,
                                                  &varo::platform::ocr::run_engines_on_this_thread_alone,
                                                  &for_this_thread, &read, &read_line};

}  // namespace

extern "C" __attribute__((visibility("default"))) const varo::platform::ocr::ModuleEntry* varo_ocr_module_entry() {
  return &kEntry;
}
