// libFuzzer entry: any text as launch options through the line splitter, the whitelist, the
// grouping and the address encoding. An accepted line must read back as itself, comparing a line
// with itself must hold, and an encoded address may hold only the unreserved bytes and escapes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "launcher/option_text.hpp"

using namespace varo::launcher;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto lines = option_lines(text);
  for (const auto& line : lines) {
    auto one = validate_arg_lines({line});
    if (one) {
      for (const auto& accepted : *one) {
        if (accepted.find(';') != std::string::npos || accepted.find('\0') != std::string::npos) std::abort();
        auto again = validate_arg_lines({accepted});
        if (!again || *again != *one) std::abort();
        if (option_groups(accepted).empty()) std::abort();
      }
    }
    if (normalize_options(line) != normalize_options(line)) std::abort();
    for (const auto& g : option_groups(line)) {
      if (g.empty() || g.size() > 2) std::abort();
      if (!groups_equal(g, g)) std::abort();
      (void)option_key(g);
    }
  }
  for (char c : percent_encode(text)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~' || c == '%';
    if (!ok) std::abort();
  }
  (void)is_managed_cfg_text(text);
  return 0;
}
