#include "matches/evidence.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include <fmt/format.h>

#include "core/applog.hpp"
#include "core/atomic_file.hpp"
#include "core/io.hpp"
#include "core/text.hpp"
#include "matches/image.hpp"
#include "matches/store.hpp"

namespace varo::matches {

namespace fs = std::filesystem;

namespace {

std::string sys_text(int err) { return text::error_code_text(std::error_code(err, std::generic_category())); }

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(std::uint8_t(v >> 24));
  out.push_back(std::uint8_t(v >> 16));
  out.push_back(std::uint8_t(v >> 8));
  out.push_back(std::uint8_t(v));
}

// The text after the last dot of the name; none for a name whose only dot is its first character.
std::string extension_of(const fs::path& p) {
  std::string name = p.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot + 1);
}

}  // namespace

fs::path evidence_dir() { return store::data_dir() / "evidence"; }

std::string_view evidence_extension(std::string_view bytes) {
  return bytes.size() >= 2 && bytes.starts_with("BM") ? "bmp" : "png";
}

fs::path thumbnail_path(const fs::path& evidence) {
  std::string name = evidence.filename().string();
  auto dot = name.rfind('.');
  std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  if (stem.empty() || !text::is_valid_utf8(stem)) stem = "evidence";
  return evidence.parent_path() / fmt::format("{}-thumb{}-v{}.png", stem, kThumbWidth, kThumbVersion);
}

Result<fs::path> resolve_evidence_path(std::string_view evidence_path) {
  std::error_code ec;
  fs::path folder = fs::canonical(evidence_dir(), ec);
  if (ec) return fail("证据目录不可用：" + text::error_code_text(ec));
  fs::path file = fs::canonical(fs::path(std::string(evidence_path)), ec);
  if (ec) return fail("结算证据不存在或已被移除");
  std::string ext = extension_of(file);
  bool inside = false;
  auto f = file.begin();
  for (auto d = folder.begin();; ++d, ++f) {
    if (d == folder.end()) {
      inside = f != file.end();
      break;
    }
    if (f == file.end() || *f != *d) break;
  }
  if ((ext != "png" && ext != "bmp") || !inside) return fail("证据路径不在本机逐局记录目录内");
  return file;
}

CappedRead read_capped(const fs::path& file, std::uint64_t cap) {
  CappedRead r;
  auto failed = [&](int err) {
    r.error_number = err;
    r.error = sys_text(err);
    r.bytes.clear();
    return r;
  };
  // Without O_NONBLOCK a FIFO's open waits for a writer that may never come; the mode only
  // matters until the type is known, and a regular file's reads never block on it.
  io::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return failed(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(errno);
  if (S_ISDIR(st.st_mode)) return failed(EISDIR);
  // A device or pipe has no size to check first, and /dev/zero never ends.
  if (!S_ISREG(st.st_mode)) {
    r.outcome = CappedRead::Outcome::NotRegular;
    return r;
  }
  if (static_cast<std::uint64_t>(st.st_size) > cap) {
    r.outcome = CappedRead::Outcome::TooLarge;
    return r;
  }
  // One byte past the size tells a file that grew after the stat; it is read on up to the cap.
  std::uint64_t want = std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), cap) + 1;
  std::uint64_t have = 0;
  while (true) {
    r.bytes.resize(static_cast<std::size_t>(want));
    long n = io::read_up_to(fd.get(), r.bytes.data() + have, static_cast<std::size_t>(want - have));
    if (n < 0) return failed(errno);
    have += static_cast<std::uint64_t>(n);
    if (have > cap) {
      r.bytes.clear();
      r.outcome = CappedRead::Outcome::TooLarge;
      return r;
    }
    if (have < want) break;
    want = std::min<std::uint64_t>(want * 2, cap + 1);
  }
  r.bytes.resize(static_cast<std::size_t>(have));
  r.bytes.shrink_to_fit();
  r.outcome = CappedRead::Outcome::Read;
  return r;
}

namespace image {

void write_png_chunk(std::vector<std::uint8_t>& out, std::string_view type, std::string_view data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  uLong crc = ::crc32(0L, Z_NULL, 0);
  crc = ::crc32(crc, reinterpret_cast<const Bytef*>(type.data()), static_cast<uInt>(type.size()));
  // Chunks here stay far below 4 GiB; crc32_z takes the length as size_t anyway.
  crc = ::crc32_z(crc, reinterpret_cast<const Bytef*>(data.data()), data.size());
  put_u32(out, static_cast<std::uint32_t>(crc));
}

Result<std::vector<std::uint8_t>> encode_png_rgb(const std::vector<std::uint8_t>& rgb, std::uint32_t width,
                                                 std::uint32_t height) {
  std::string raw;
  raw.reserve((std::size_t(width) * 3 + 1) * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back('\0');
    raw.append(reinterpret_cast<const char*>(rgb.data()) + std::size_t(y) * width * 3, std::size_t(width) * 3);
  }
  uLongf size = ::compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  int rc = ::compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                       static_cast<uLong>(raw.size()), 6);
  if (rc != Z_OK) return fail(fmt::format("压缩缩略图失败：{}", ::zError(rc)));
  packed.resize(size);
  std::vector<std::uint8_t> png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<std::uint8_t> ihdr;
  put_u32(ihdr, width);
  put_u32(ihdr, height);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  write_png_chunk(png, "IHDR", std::string_view(reinterpret_cast<const char*>(ihdr.data()), ihdr.size()));
  write_png_chunk(png, "IDAT", packed);
  write_png_chunk(png, "IEND", "");
  return png;
}

Thumb downscale(const std::vector<std::uint8_t>& rgb, std::uint32_t w, std::uint32_t h) {
  Thumb t;
  t.width = std::min(w, kThumbWidth);
  t.height = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::round(double(h) * t.width / w)));
  const double sx = double(w) / t.width, sy = double(h) / t.height;
  t.rgb.resize(std::size_t(t.width) * t.height * 3);
  for (std::uint32_t ty = 0; ty < t.height; ++ty) {
    std::uint32_t y0 = static_cast<std::uint32_t>(std::floor(ty * sy));
    std::uint32_t y1 = std::clamp<std::uint32_t>(static_cast<std::uint32_t>(std::ceil((ty + 1) * sy)), y0 + 1, h);
    for (std::uint32_t tx = 0; tx < t.width; ++tx) {
      std::uint32_t x0 = static_cast<std::uint32_t>(std::floor(tx * sx));
      std::uint32_t x1 = std::clamp<std::uint32_t>(static_cast<std::uint32_t>(std::ceil((tx + 1) * sx)), x0 + 1, w);
      std::uint32_t sum[3] = {0, 0, 0};
      for (std::uint32_t y = y0; y < y1; ++y) {
        const std::uint8_t* p = rgb.data() + (std::size_t(y) * w + x0) * 3;
        for (std::uint32_t x = x0; x < x1; ++x, p += 3) {
          sum[0] += p[0];
          sum[1] += p[1];
          sum[2] += p[2];
        }
      }
      const std::uint32_t count = (x1 - x0) * (y1 - y0);
      std::uint8_t* o = t.rgb.data() + (std::size_t(ty) * t.width + tx) * 3;
      for (int c = 0; c < 3; ++c) o[c] = static_cast<std::uint8_t>((sum[c] / count) & 0xF8);
    }
  }
  return t;
}

Result<std::vector<std::uint8_t>> evidence_thumbnail(const fs::path& evidence) {
  const fs::path thumb = thumbnail_path(evidence);
  if (auto cached = io::read_regular_file(thumb.c_str(), kEvidenceReadCap); cached && !cached->empty())
    return std::vector<std::uint8_t>(cached->begin(), cached->end());
  CappedRead read = read_capped(evidence, kEvidenceReadCap);
  if (read.outcome == CappedRead::Outcome::TooLarge) return fail("结算证据超过读取上限");
  if (read.outcome == CappedRead::Outcome::NotRegular) return fail("读取结算证据失败：" + std::string(kNotRegularText));
  if (read.outcome == CappedRead::Outcome::Failed) return fail("读取结算证据失败：" + read.error);
  DecodedImage img = VARO_TRY(decode_image(read.bytes));
  read.bytes = {};
  if (img.width == 0 || img.height == 0 || img.pixels.size() < std::size_t(img.width) * img.height * 3)
    return fail("图像数据不完整，无法生成缩略图");
  Thumb t = downscale(img.pixels, img.width, img.height);
  img.pixels = {};
  std::vector<std::uint8_t> png = VARO_TRY(encode_png_rgb(t.rgb, t.width, t.height));
  // Through a complete temporary file: a reader never takes a half-written thumbnail for good.
  atomic_file::Options opts;
  opts.names = atomic_file::varotoolkit_names();
  if (auto w = atomic_file::write_file_atomic(thumb, std::span<const unsigned char>(png.data(), png.size()), opts); !w)
    applog::log("warn", "matches", "写入缩略图缓存失败：" + w.error());
  return png;
}

}  // namespace image
}  // namespace varo::matches
