// libFuzzer target (scripts/fuzz replay_text): the buffer's segment list and what ffmpeg prints
// about a saved replay, fed arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "replay/export_text.hpp"
#include "replay/segments.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varo::replay;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& s : parse_segment_lines(text))
    if (!(s.end >= s.start) || s.name.size() > size) __builtin_trap();
  (void)exports::parse_clock(text);
  const auto p = exports::parse_probe(text, size % 2 == 0);
  if (p.video_streams + p.audio_streams > size) __builtin_trap();
  (void)exports::parse_measure(text);
  const auto d = exports::parse_ffprobe(text, size % 3 == 0);
  if (d.audio_seconds.size() != d.probe.audio_streams || d.probe.video_streams + d.probe.audio_streams > size)
    __builtin_trap();
  return 0;
}
