// Fuzz target: a pasted share link through the checks, the loopback form and the origin.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "share/link/link_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace pw = varo::share::player_window;
  auto link = pw::validate_share_link(text);
  if (link) {
    // An accepted link is always in its normal form, and checking it again changes nothing.
    auto again = pw::validate_share_link(link->normalized);
    if (!again || again->normalized != link->normalized) __builtin_trap();
    if (auto c = pw::loopback_upgrade_candidate(link->normalized); c && !c->second.starts_with("http://127.0.0.1:"))
      __builtin_trap();
    (void)pw::origin_of(link->normalized);
  }
  (void)pw::loopback_upgrade_candidate(text);
  (void)pw::origin_of(text);
  (void)pw::classify_share_host(text);
  return 0;
}
