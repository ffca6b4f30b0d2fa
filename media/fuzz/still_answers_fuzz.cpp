// libFuzzer target (scripts/fuzz still_answers): the reader of the still service's answers, fed
// arbitrary bytes in pieces whose sizes the input's first bytes choose. Whatever it hands out is
// within its limits, and a broken stream stays broken.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "media/capture/still_answer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using varo::media::capture::StillAnswerReader;
  if (size < 2) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::size_t limit = static_cast<std::size_t>(data[1]) * 16;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
  StillAnswerReader reader;
  reader.expect(limit);
  bool broken = false;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    reader.feed(bytes.substr(at, piece));
    while (auto a = reader.next()) {
      if (broken && *a) __builtin_trap();
      if (*a && (*a)->ok && (*a)->payload.size() > limit) __builtin_trap();
      if (*a && !(*a)->ok && (*a)->payload.size() > varo::media::capture::kStillFailureTextLimit) __builtin_trap();
      if (reader.broken()) {
        broken = true;
        break;
      }
    }
  }
  return 0;
}
