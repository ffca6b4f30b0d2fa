// libFuzzer entry: any bytes as dpkg-query's output. Every state read back names a package seen
// at the start of a line, and a version never holds a line break.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "maintenance/repair/runtime_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& st : varo::runtime_repair::parse_dpkg_output(text)) {
    if (st.package.empty() || st.package.find_first_of(" \n") != std::string::npos) std::abort();
    if (st.version.find('\n') != std::string::npos) std::abort();
    if (text.find(st.package) == std::string_view::npos) std::abort();
  }
  return 0;
}
