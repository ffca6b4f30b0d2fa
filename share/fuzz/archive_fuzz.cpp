// Fuzz target: a downloaded archive unpacked into a private folder; nothing may land outside it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "platform/archive.hpp"

namespace fs = std::filesystem;

namespace {
// One folder for the whole run, removed when the program ends.
struct Scratch {
  fs::path path = [] {
    std::string tmpl = (fs::temp_directory_path() / "varo-archive-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) __builtin_trap();
    return fs::path(tmpl);
  }();
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Scratch scratch;
  const fs::path& root = scratch.path;
  const fs::path input = root / "in.bin", dest = root / "out", outside = root / "outside";
  fs::remove_all(dest);
  fs::remove_all(outside);
  fs::create_directories(dest);
  std::ofstream(input, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  (void)varo::platform::archive::extract(input, dest, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  // Entries may only ever create things inside "out": the folder beside it stays absent.
  if (fs::exists(outside)) __builtin_trap();
  for (auto& e : fs::directory_iterator(root))
    if (e.path() != input && e.path() != dest) __builtin_trap();
  return 0;
}
