// Fuzz target: the box walk over whatever a crash or a stranger left in the recordings folder. No
// size in the input may make it read outside the bytes it was given, and what it calls whole must
// lie within them and begin at a box boundary it walked.
//
// Input: the file's bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "media/encode/mp4_boxes.hpp"

using namespace varo::media::encode;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const mp4::ReadAt read = [&](std::uint64_t at, std::span<std::uint8_t> out) {
    if (at > size || size - at < out.size()) return false;
    std::memcpy(out.data(), data + at, out.size());
    return true;
  };
  const mp4::Layout l = mp4::scan(size, read);
  check(l.size == size);
  check(l.whole <= size);
  check(!l.finished || l.whole == size);
  check(l.fragments == 0 || l.fragmented);
  // Walked again over only the whole part, it is all whole and holds the same fragments.
  const mp4::Layout again = mp4::scan(l.whole, read);
  check(again.whole == l.whole);
  check(again.fragments == l.fragments);
  const mp4::Movie m = mp4::movie(size, read);
  check(!m.seconds || *m.seconds >= 0);
  for (const auto& t : m.tracks)
    check(t.seconds >= 0 && t.media_seconds >= 0 && t.common_rate >= 0 && t.mean_rate >= 0 && t.handler.size() <= 4);
  return 0;
}
