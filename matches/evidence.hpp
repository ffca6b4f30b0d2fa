#pragma once
// Evidence images: the screenshot every record was recognised from, kept in the "evidence" folder
// of the match data folder under the record's id, with a small PNG thumbnail cached beside it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace varo::matches {

inline constexpr std::uint64_t kEvidenceReadCap = 31'457'280;  // 30 MiB
inline constexpr std::uint32_t kThumbWidth = 160;
inline constexpr int kThumbVersion = 2;

// data_dir()/"evidence".
std::filesystem::path evidence_dir();
// "bmp" for bytes that begin with "BM", else "png".
std::string_view evidence_extension(std::string_view bytes);
// "{stem}-thumb160-v2.png" beside the evidence file.
std::filesystem::path thumbnail_path(const std::filesystem::path& evidence);

// The canonical path of a record's evidence file, refused unless it is a .png or .bmp inside the
// canonical evidence folder.
Result<std::filesystem::path> resolve_evidence_path(std::string_view evidence_path);

// A regular file read only after its size is known to be within `cap` bytes. Pipes and devices
// are refused without reading (NotRegular), and the open never waits for a FIFO's writer.
struct CappedRead {
  enum class Outcome { Read, TooLarge, NotRegular, Failed } outcome = Outcome::Failed;
  std::string bytes;
  std::string error;     // the system's text when Failed
  int error_number = 0;  // its errno
};
// What a caller puts after its own prefix for NotRegular.
inline constexpr std::string_view kNotRegularText = "不是普通文件（管道、设备等），未读取";
CappedRead read_capped(const std::filesystem::path& file, std::uint64_t cap);

namespace image {

void write_png_chunk(std::vector<std::uint8_t>& out, std::string_view type, std::string_view data);
// An 8-bit RGB PNG of `rgb` (3 bytes a pixel, rows without padding): one IDAT at zlib level 6.
Result<std::vector<std::uint8_t>> encode_png_rgb(const std::vector<std::uint8_t>& rgb, std::uint32_t width,
                                                 std::uint32_t height);
// The box-averaged thumbnail pixels (each channel's low three bits cleared) and their size.
struct Thumb {
  std::vector<std::uint8_t> rgb;
  std::uint32_t width = 0, height = 0;
};
Thumb downscale(const std::vector<std::uint8_t>& rgb, std::uint32_t width, std::uint32_t height);
// The thumbnail PNG of an evidence file: the cached one when present and not empty, else built and
// written to the cache (a failed cache write is only logged).
Result<std::vector<std::uint8_t>> evidence_thumbnail(const std::filesystem::path& evidence);

}  // namespace image
}  // namespace varo::matches
