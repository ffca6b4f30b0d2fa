// libFuzzer target (scripts/fuzz encoder_cache): the reader of the encoder probe cache file, fed
// arbitrary bytes; whatever it accepts must come back the same through the writer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "media/encode/encoder_cache.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varo::media::encode::probe_cache;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto builds = parse(text);
  if (!builds) return 0;
  auto again = parse(serialize(*builds));
  if (!again || again->size() != builds->size()) __builtin_trap();
  for (std::size_t i = 0; i < builds->size(); ++i) {
    const auto& a = (*builds)[i];
    const auto& b = (*again)[i];
    if (a.key != b.key || a.encoders != b.encoders || a.trials.size() != b.trials.size()) __builtin_trap();
  }
  return 0;
}
