// Fuzz target: the cutting of an encoder's FLV output into access units. No length in the stream
// may make it read outside what it was fed, every unit it hands on is Annex B from its first byte,
// and how the bytes were split into blocks changes nothing it hands on.
//
// Input: one byte (where to split), then the stream.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "media/encode/access_units.hpp"

using namespace varo::media::encode::ffmpeg;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  FlvUnitReader whole;
  const std::vector<EncodedUnit> once = whole.feed(stream);
  for (const auto& u : once) {
    check(u.bytes.size() >= 5 && u.bytes[0] == 0 && u.bytes[1] == 0 && u.bytes[2] == 0 && u.bytes[3] == 1);
    check(u.key_frame == unit_has_keyframe(u.bytes));
  }
  const std::size_t step = static_cast<std::size_t>(data[0]) + 1;
  FlvUnitReader split;
  std::vector<EncodedUnit> parts;
  for (std::size_t i = 0; i < stream.size(); i += step)
    for (auto& u : split.feed(stream.subspan(i, std::min(step, stream.size() - i)))) parts.push_back(std::move(u));
  check(parts.size() == once.size());
  for (std::size_t i = 0; i < parts.size(); ++i) check(parts[i].bytes == once[i].bytes);
  check(split.intact() == whole.intact());
  return 0;
}
