// Draws the web UI's placeholder pictures: plain synthetic shapes and gradients, so the pages have
// every picture they refer to until real artwork is added.
//   varo-ui-placeholders <output dir>
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <webp/encode.h>
#include <zlib.h>

#include "algs_pictures.hpp"

namespace fs = std::filesystem;

namespace {

struct Image {
  int w, h;
  std::vector<std::uint8_t> rgba;
  Image(int w_, int h_) : w(w_), h(h_), rgba(static_cast<std::size_t>(w_) * h_ * 4, 0) {}
  void put(int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a = 255) {
    auto* p = &rgba[(static_cast<std::size_t>(y) * w + x) * 4];
    p[0] = r, p[1] = g, p[2] = b, p[3] = a;
  }
};

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void be32(std::vector<std::uint8_t>& v, std::uint32_t n) {
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<std::uint8_t>(n >> s));
}

void chunk(std::vector<std::uint8_t>& png, const char* type, const std::vector<std::uint8_t>& data) {
  be32(png, static_cast<std::uint32_t>(data.size()));
  std::vector<std::uint8_t> body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  png.insert(png.end(), body.begin(), body.end());
  be32(png, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

std::vector<std::uint8_t> encode_png(const Image& img) {
  std::vector<std::uint8_t> raw;
  for (int y = 0; y < img.h; ++y) {
    raw.push_back(0);
    auto row = img.rgba.begin() + static_cast<std::ptrdiff_t>(y) * img.w * 4;
    raw.insert(raw.end(), row, row + img.w * 4);
  }
  uLongf zlen = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> z(zlen);
  if (compress2(z.data(), &zlen, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK)
    throw std::runtime_error("png compression failed");
  z.resize(zlen);
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<std::uint8_t> ihdr;
  be32(ihdr, static_cast<std::uint32_t>(img.w));
  be32(ihdr, static_cast<std::uint32_t>(img.h));
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", {});
  return png;
}

std::vector<std::uint8_t> encode_webp(const Image& img) {
  std::uint8_t* out = nullptr;
  std::size_t n = WebPEncodeRGBA(img.rgba.data(), img.w, img.h, img.w * 4, 70.0f, &out);
  if (n == 0) throw std::runtime_error("webp encoding failed");
  std::vector<std::uint8_t> bytes(out, out + n);
  WebPFree(out);
  return bytes;
}

// The brand mark: a red rounded square carrying a white chevron.
Image logo_mark() {
  const int s = 64;
  Image img(s, s);
  for (int y = 0; y < s; ++y)
    for (int x = 0; x < s; ++x) {
      double cx = std::max(std::abs(x + 0.5 - s / 2.0) - 20.0, 0.0), cy = std::max(std::abs(y + 0.5 - s / 2.0) - 20.0, 0.0);
      if (std::hypot(cx, cy) > 12.0) continue;
      double u = (x + 0.5) / s, v = (y + 0.5) / s;
      // A "V": two slanted strokes meeting low in the middle.
      double d1 = std::abs((u - 0.22) * 0.9 - (v - 0.25) * 0.45), d2 = std::abs((0.78 - u) * 0.9 - (v - 0.25) * 0.45);
      bool stroke = v > 0.22 && v < 0.8 && std::min(d1, d2) < 0.055;
      if (stroke)
        img.put(x, y, 255, 255, 255);
      else
        img.put(x, y, static_cast<std::uint8_t>(214 - 40 * v), static_cast<std::uint8_t>(60 + 20 * u), 47);
    }
  return img;
}

// A map placeholder: a two-colour terrain-like gradient with a faint grid, tinted per map.
Image map_picture(int seed) {
  const int w = 320, h = 180;
  Image img(w, h);
  double hue = seed * 0.9;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double n = std::sin(x * 0.045 + seed) * std::cos(y * 0.06 - seed * 0.5) * 0.5 + 0.5;
      bool grid = x % 40 == 0 || y % 40 == 0;
      double r = 60 + 90 * n + 40 * std::sin(hue), g = 70 + 80 * n + 40 * std::sin(hue + 2.1),
             b = 60 + 70 * n + 40 * std::sin(hue + 4.2);
      if (grid) r += 30, g += 30, b += 30;
      auto c = [](double v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0)); };
      img.put(x, y, c(r), c(g), c(b));
    }
  return img;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: varo-ui-placeholders <output dir>\n");
    return 2;
  }
  try {
    fs::path out = argv[1];
    write_file(out / "logo-mark.png", encode_png(logo_mark()));
    const char* maps[] = {"brokenmoon", "edistrict", "kingscanyon", "olympus", "stormpoint", "worldsedge"};
    int seed = 1;
    for (const char* m : maps) write_file(out / "img" / "maps" / (std::string(m) + ".webp"), encode_webp(map_picture(seed++)));
    varo::ui_gen::draw_algs_pictures(out);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "varo-ui-placeholders: %s\n", e.what());
    return 1;
  }
  return 0;
}
