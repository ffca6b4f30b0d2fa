// libFuzzer entry: crosshair.json's bytes through the strict reader; what it accepts, once
// repaired, must write out and read back as the same configuration, and repairing twice must
// change nothing more.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "crosshair/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto read = varo::crosshair::read_config_text(bytes);
  if (!read) return 0;
  read->normalize();
  auto again = *read;
  again.normalize();
  if (!(again == *read)) std::abort();
  auto back = varo::crosshair::read_config_text(varo::crosshair::to_file_text(*read));
  if (!back || !(*back == *read)) std::abort();
  return 0;
}
