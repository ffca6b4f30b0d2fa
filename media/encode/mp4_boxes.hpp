#pragma once
// The top of an MP4 file as ffmpeg writes it for the recorder (ftyp, moov, then moof+mdat
// fragments) and for a replay save (moov first), read box by box without ffmpeg: what an
// interrupted recording left whole, and how long each track of a finished file is and at what
// rate. Every size in the file is outside input: nothing here reads past the end.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace varo::media::encode::mp4 {

// Fills `out` from the bytes at `offset`; false when they could not all be read.
using ReadAt = std::function<bool(std::uint64_t offset, std::span<std::uint8_t> out)>;

struct Layout {
  std::uint64_t size = 0;     // bytes in the file
  std::uint64_t whole = 0;    // bytes up to the end of the last box that is not part of a cut fragment
  bool file_type = false;     // begins with a whole ftyp box, as every file the muxer starts does
  bool movie_header = false;  // a whole moov box
  bool fragmented = false;    // the moov announces fragments (mvex), or a moof was met
  std::size_t fragments = 0;  // whole moof+mdat pairs
  bool finished = false;      // ends in the fragment index the muxer writes when it closes the file
};

Layout scan(std::uint64_t size, const ReadAt& read);
std::optional<Layout> scan_file(const std::filesystem::path& file);

struct Track {
  std::string handler;  // "vide", "soun", …
  // The media duration its header states; in a fragmented file whose moov states none, the length
  // of its samples in the whole fragments (a plain fragmented file's moov is written empty first).
  double seconds = 0;
  double media_seconds = 0;   // its media's own length (mdhd), before the edit list
  std::uint32_t id = 0;       // its track_ID, by which fragments name it
  std::uint64_t samples = 0;  // in its time-to-sample table
  double mean_rate = 0;       // its samples a second over the table's whole length
  double common_rate = 0;     // samples a second at the table's most frequent sample length
};
// The tracks of the moov box, in file order.
std::vector<Track> tracks(std::uint64_t size, const ReadAt& read);
std::optional<std::vector<Track>> tracks_of_file(const std::filesystem::path& file);

struct Movie {
  bool found = false;             // a whole moov box was read
  std::optional<double> seconds;  // the movie header's duration
  std::vector<Track> tracks;
};
Movie movie(std::uint64_t size, const ReadAt& read);
std::optional<Movie> movie_of_file(const std::filesystem::path& file);

// Cuts a fragmented file that was cut off mid-fragment back to its last whole fragment, so that
// nothing after it reaches a copy of it as a broken last sample; true when bytes were cut.
Result<bool> cut_to_whole(const std::filesystem::path& file);

}  // namespace varo::media::encode::mp4
