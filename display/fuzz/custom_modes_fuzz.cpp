// libFuzzer entry: custom-modes.json's bytes through the strict reader; what it accepts must
// write out and read back as the same list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/nvdrv/custom_modes_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto read = varo::platform::nvdrv::parse_custom_modes(bytes);
  if (!read) return 0;
  auto back = varo::platform::nvdrv::parse_custom_modes(varo::platform::nvdrv::render_custom_modes(*read));
  if (!back || !(*back == *read)) std::abort();
  return 0;
}
