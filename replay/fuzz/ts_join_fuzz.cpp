// libFuzzer target (scripts/fuzz replay_ts): a replay segment's bytes as a save reads them, whole,
// cut anywhere or overwritten, through the unit cut, the picture times, the counter join and the
// time line join, the cuts of the sound before the first picture and of the pictures after the
// sound's end (its own, or the file's before it), and a writer's end at a step down (a picture's
// length given or not).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "replay/ts_join.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varo::replay;
  const std::span<const std::uint8_t> in(data, size);
  const std::size_t end = ts::whole_units_end(in);
  if (end > size || end % ts::kPacketSize != 0) __builtin_trap();
  const auto times = ts::picture_times(in);
  if (times.first.has_value() != times.last.has_value()) __builtin_trap();
  // Two files in a row: the first as it is, the second cut to its whole units.
  std::vector<std::uint8_t> first(data, data + size / ts::kPacketSize * ts::kPacketSize);
  std::vector<std::uint8_t> second(data, data + end);
  ts::ContinuityJoin join;
  const std::vector<std::uint8_t> before = first;
  if (!join.append(first) && first != before) __builtin_trap();
  (void)join.append(second);
  for (std::size_t at = 0; at < first.size(); at += ts::kPacketSize)
    if ((first[at + 3] & 0xf0) != (before[at + 3] & 0xf0)) __builtin_trap();  // only the counter changes
  // The time line over the same two files, then the first again (a join back in time): it only
  // ever keeps or leaves out whole packets.
  ts::TimelineJoin timeline;
  for (auto* file : {&first, &second, &first}) {
    std::vector<std::uint8_t> copy = *file;
    const bool taken = timeline.append(copy);
    if (copy.size() % ts::kPacketSize != 0 || copy.size() > file->size() || (!taken && copy != *file)) __builtin_trap();
  }
  // Both cuts keep whole packets, and only ever leave some out.
  using Trim = bool (*)(std::vector<std::uint8_t>&);
  const Trim trims[] = {&ts::trim_sound_before_pictures, &ts::trim_pictures_after_sound,
                        [](std::vector<std::uint8_t>& d) { return ts::trim_sound_after_pictures(d); },
                        [](std::vector<std::uint8_t>& d) { return ts::trim_sound_after_pictures(d, 3000); }};
  (void)ts::another_writer_follows(in, second);
  for (const Trim trim : trims) {
    std::vector<std::uint8_t> cut = second;
    const bool taken = trim(cut);
    if (cut.size() % ts::kPacketSize != 0 || cut.size() > second.size() || (!taken && cut != second)) __builtin_trap();
  }
  // The end of a file after another: the sound of the one before may bound its pictures.
  // With a picture length given too (a file of one picture).
  for (const std::optional<std::uint64_t> ticks :
       {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{3000}}) {
    std::vector<std::uint8_t> cut = second;
    const bool taken = ts::trim_pictures_after_sound(cut, in, ticks);
    if (cut.size() % ts::kPacketSize != 0 || cut.size() > second.size() || (!taken && cut != second)) __builtin_trap();
  }
  return 0;
}
