// libFuzzer entry: any text through the KeyValues reader; what it accepts, the writer writes in a
// form the reader takes back. Line breaks in keys come back as spaces (which may reorder or merge
// keys), so from the second round on writing and reading change nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/keyvalues.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varo::videoconfig;
  auto tree = parse_vdf(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!tree) {
    if (!tree.error().starts_with("VDF: ")) std::abort();
    return 0;
  }
  auto first = parse_vdf(write_vdf(*tree));
  if (!first) std::abort();
  const std::string once = write_vdf(*first);
  auto again = parse_vdf(once);
  if (!again || *again != *first) std::abort();
  if (write_vdf(*again) != once) std::abort();
  return 0;
}
