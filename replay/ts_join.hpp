#pragma once
// The buffer's segments joined into one transport stream. The writer splits one stream with
// continuous time stamps, so the files are appended as they are; only the continuity counters,
// which each file starts afresh, are renumbered so that no reader marks a join as corrupt.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace varo::replay::ts {

inline constexpr std::size_t kPacketSize = 188;

// How much of a segment still being written holds only whole PES packets: everything before the
// last transport packet that starts one (the writer puts each PES packet down in one piece, so
// the one before it is complete). 0 when the data does not start as a transport stream.
std::size_t whole_units_end(std::span<const std::uint8_t> data);

// The presentation times (90 kHz) of the first and last picture that begin in `data`.
struct PictureTimes {
  std::optional<std::uint64_t> first, last;
};
PictureTimes picture_times(std::span<const std::uint8_t> data);

// A save's picture and sound begin and end together. The writer puts the sound down a few frames
// behind the picture, so a save begins with sound from before its first picture and ends with
// pictures that have no sound yet: those sound frames, and those last pictures, are taken out (a
// packet of several quiet frames is written anew with the frames that stay). At most half a second
// goes at either end; more means something else is wrong, and the data is left. Both return false
// (and leave `data` as it was) when it is not a sequence of transport packets.
bool trim_sound_before_pictures(std::vector<std::uint8_t>& data);
bool trim_pictures_after_sound(std::vector<std::uint8_t>& data);
// The same where `data` follows `before` in one writer's stream (a save's open segment after the
// newest closed one): a quiet track's late packet may leave `data` with none of its sound yet, so
// such a track ends where it ends in `before`. `picture_ticks` (90 kHz) gives the picture's length
// for a file of one picture, which cannot tell it.
bool trim_pictures_after_sound(std::vector<std::uint8_t>& data, std::span<const std::uint8_t> before,
                               std::optional<std::uint64_t> picture_ticks = std::nullopt);

// A writer replaced in a step down leaves a last file with the sound of pictures it never wrote;
// left in, that sound would hold the next writer's sound behind its pictures for good.
// `another_writer_follows` tells such a join (the next file's sound does not begin where this one's
// ends, to within half a sound frame); `trim_sound_after_pictures` then takes out the sound frames
// that lie mostly after the last picture shown, and returns false (leaving `data`) when it is not
// a sequence of whole transport packets. `picture_ticks` as above.
bool another_writer_follows(std::span<const std::uint8_t> data, std::span<const std::uint8_t> next);
bool trim_sound_after_pictures(std::vector<std::uint8_t>& data,
                               std::optional<std::uint64_t> picture_ticks = std::nullopt);
// Whether `data` is a sequence of whole transport packets.
bool transport_packets(std::span<const std::uint8_t> data);

// Renumbers continuity counters across the files of one stream.
class ContinuityJoin {
 public:
  ContinuityJoin();
  // Rewrites the whole packets of the next file in place so that each stream's counter goes on from
  // where the previous file left it. Returns false (and leaves `data` as it was) when the data is not
  // a sequence of transport packets.
  bool append(std::span<std::uint8_t> data);

 private:
  std::array<std::int8_t, 8192> last_;  // per PID, -1 before its first packet
};

// Carries each stream's time on across the files of a session whose writer was replaced (a step
// down). The new writer starts all its streams at one time, while each of the old writer's streams
// ended at its own: each stream's times (and PCR) are moved so that it runs on without a jump,
// after the sound frames that lie mostly before the stream's end are left out. Pictures join by
// when they are shown, so with B-frames the decode times step by more than a picture once. Files
// that follow one another, as one writer's do, are left as they are.
class TimelineJoin {
 public:
  // Rewrites the times of the next file in place, and takes out the sound packets it leaves out.
  // Returns false (and leaves `data` as it was) when the data is not a sequence of transport
  // packets. The counters are renumbered after it.
  bool append(std::vector<std::uint8_t>& data);
  // The pictures' length as the files so far show it (their decode step), none before.
  std::optional<std::uint64_t> picture_step() const;

 private:
  struct Track {
    std::optional<std::uint64_t> decoded;  // the last packet's decode time, as written (90 kHz)
    std::optional<std::uint64_t> latest;   // the latest presentation time, as written
    std::uint64_t step = 0;                // the last two packets' distance in decode time
    std::uint64_t shift = 0;               // added to each time, modulo 2^33
    bool audio = false;
    std::vector<std::uint8_t> payload;  // the last sound packet's payload: its AAC frames say how long it lasts
  };
  std::unordered_map<std::uint16_t, Track> tracks_;
};

}  // namespace varo::replay::ts
