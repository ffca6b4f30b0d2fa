// Fuzz target: the result file of the capture service repair, as the waiting side reads it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/elevation/client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = varo::elevation::client::parse_result(text);
  if (!r && !r.error().starts_with("结果文件格式错误：")) __builtin_trap();
  return 0;
}
