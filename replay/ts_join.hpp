#pragma once
// The buffer's segments as one transport stream. The segment writer splits a single stream with
// continuous time stamps, so appending the files restores it exactly; joining them as separate
// inputs instead re-bases each file on its own start (the earliest sound packet), and those starts
// drift against the picture by up to a sound frame per file, which gives decode times that run
// backwards at the joins. Each file starts its continuity counters afresh, so they are renumbered
// to run on, or the reader would mark the first packets after every join as corrupt.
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

// Where a save begins and where it ends, picture and sound begin and end together. The writer puts
// the sound down a few frames behind the picture, so a save begins with the sound of the moments
// before its first picture (a segment starts with a key picture) and ends, in what has been written
// so far, with pictures that have no sound yet. At the start, the sound frames that lie mostly
// before the first picture shown are taken out (the muxer packs a quiet moment's frames into one
// packet, up to about a quarter of a second: such a packet is written anew with the frames that
// stay); at the end, the pictures last in decode order that
// lie mostly after the end of the sound (of the track that ends first). With B-frames a picture
// decoded before one that stays stays too. At most half a second is taken out at either end;
// beyond that something else is wrong, and the data is left as it is. Both return false (and leave
// `data` as it was) when it is not a sequence of transport packets.
bool trim_sound_before_pictures(std::vector<std::uint8_t>& data);
bool trim_pictures_after_sound(std::vector<std::uint8_t>& data);
// The same where `data` follows `before` in one writer's stream (a save's open segment after the
// newest closed one): a track that has no sound in `data` yet ends where it ends in `before`. The
// muxer packs the frames of a quiet moment into one packet and puts it down late, so an open
// segment's first pictures can have none of a quiet track's sound beside them. A file of one
// picture (an open segment just begun with its key picture) tells no picture's length:
// `picture_ticks` (90 kHz) gives it, or that picture stays however far after the sound it lies.
bool trim_pictures_after_sound(std::vector<std::uint8_t>& data, std::span<const std::uint8_t> before,
                               std::optional<std::uint64_t> picture_ticks = std::nullopt);

// Where a writer that was behind is replaced (a step down), its last file ends with the sound of
// pictures it never wrote: they waited in the queue when it stopped. The next writer's streams
// begin together, and each stream runs on across the join, so that sound would hold the next
// writer's sound back behind its pictures for good. `another_writer_follows` tells such a join:
// the next file's sound does not begin where this one's ends (to within half a sound frame), as
// one writer's files do. `trim_sound_after_pictures` then takes out the sound frames that lie
// mostly after the end of the last picture shown, however many (a save's end uses it too, for a
// track that runs on past pictures that end with the other one), a quiet moment's packet cut
// where the pictures end; it returns false (and leaves `data` as it was) when it is not a sequence
// of whole transport packets. A writer replaced just after a key picture leaves a last file of
// one picture, which tells no picture's length: `picture_ticks` (90 kHz) gives it, or that file's
// sound would stay whole, seconds of it, and hold the next writer's sound back by as much.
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
// down). The new writer's time line starts where the segment list said the old one ended, but that
// is one time for all streams, while each stream of the old writer ended at its own (the sound a
// frame's part after the picture, or before it): left so, a stream would jump or run back once at
// the join. At the first packet of a stream in a file that does not start where the stream ended
// (its latest picture or sound frame, and that frame's length), that stream's presentation and
// decode times (and its PCR) move, for this file and every later one, so that it runs on; sound
// frames that lie mostly before the stream's end are left out first (of a quiet moment's packet,
// such as the silence a new writer begins with, its first frames), so that the sound moves by less
// than half a frame. Pictures
// are joined by when they are shown: an encoder with B-frames decodes ahead of its pictures, one
// without does not, so across such a join the decode times step by more than a picture once.
// A stream whose files follow one another, as one writer's do, is left as it is.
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
