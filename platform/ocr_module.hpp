#pragma once
// What the text-recognition module hands the program that loads it: the engine's operations of
// ocr.hpp, as plain function pointers behind one C entry point.
#include "platform/ocr.hpp"

namespace varo::platform::ocr {

// Raised whenever the entry's layout changes: a module of another build is refused.
inline constexpr int kModuleVersion = 2;
inline constexpr const char* kModuleFile = "libvaro-ocr.so";
inline constexpr const char* kModuleEntrySymbol = "varo_ocr_module_entry";

struct ModuleEntry {
  int version;
  void (*run_engines_on_this_thread_alone)();
  std::expected<Engine*, Error> (*for_this_thread)();
  std::expected<Page, Error> (*read)(Engine*, const std::uint8_t*, int, int, std::chrono::milliseconds,
                                     std::optional<Engine::Area>);
  std::expected<std::vector<Engine::Symbol>, Error> (*read_line)(Engine*, const std::uint8_t*, int, int,
                                                                 const std::string&, std::chrono::milliseconds);
};

}  // namespace varo::platform::ocr
