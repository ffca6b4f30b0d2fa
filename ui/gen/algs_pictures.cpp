// Team emblems of the esports view. Each is a plain geometric badge whose shape, colours and mark
// follow from a hash of the slug: a stand-in of our own, nothing taken from a team's artwork.
// The slugs are those of ui/web/src/views/algs/teams.js; the view's browser test loads each one.
#include "algs_pictures.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <webp/encode.h>

namespace varo::ui_gen {
namespace {

constexpr std::array<std::string_view, 59> kTeamSlugs = {
    "unlimit",      "alpha-wolves",  "bravo-six",    "charlie-unit",  "delta-storm",  "echo-point",    "foxtrot-fc",
    "golf-esports", "hotel-nine",    "india-rising", "juliet-blades", "kilo-force",   "lima-lynx",     "blaze-rangers",
    "cobra-co",     "comet-crew",    "dusk-raiders", "northwind",     "iron-lotus",   "glass-cannons", "paper-tigers",
    "night-owls",   "red-kites",     "blue-herons",  "quiet-storm",   "lantern",      "copper-foxes",  "velvet-hammer",
    "mono-kings",   "polar-byte",    "solar-flare",  "moonlit",       "static-noise", "gridlock",      "parallax",
    "obsidian-row", "harbor-lights", "ember-vale",   "tidebreakers",  "granite-sky",  "pixel-monks",   "ninth-wave",
    "orbit-six",    "lucky-sevens",  "kestrel",      "marble-arch",   "hollow-point", "sandstone",     "cinder",
    "vertex-north", "bamboo-shield", "jade-dragons", "sakura-drift",  "tundra-pack",  "wildcard-five", "after-hours",
    "open-road",    "last-light",    "first-step"};

struct Rgb {
  std::uint8_t r, g, b;
};

// The view's square palette, so an emblem sits with the coloured squares of unlisted teams.
constexpr std::array<Rgb, 10> kPalette = {{{0xf0, 0x52, 0x4d},
                                           {0xff, 0x8a, 0x58},
                                           {0xf4, 0xc8, 0x6a},
                                           {0x63, 0xd3, 0x9a},
                                           {0x73, 0xb9, 0xe8},
                                           {0xb7, 0x9d, 0xf2},
                                           {0xff, 0x7a, 0xb0},
                                           {0x7e, 0xe7, 0xd4},
                                           {0xe3, 0xb9, 0x8c},
                                           {0x8f, 0xb7, 0xff}}};

std::uint32_t fnv1a(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

// Inside tests in a unit square centred on 0: the badge outline and the mark on it.
bool in_outline(int shape, double x, double y) {
  switch (shape) {
    case 0: return std::hypot(x, y) < 0.46;                                                // disc
    case 1: return std::abs(x) + std::abs(y) < 0.48;                                       // diamond
    case 2: return std::max(std::abs(x) * 0.866 + std::abs(y) * 0.5, std::abs(y)) < 0.44;  // hexagon
    default:                                                                               // shield
      return std::abs(x) < 0.4 && y > -0.42 && (y < 0.1 || std::hypot(x, y - 0.1) < 0.4);
  }
}

bool in_mark(int mark, double x, double y) {
  switch (mark) {
    case 0: return y > -0.2 && y < 0.25 && std::abs(std::abs(x) * 0.9 - (y + 0.2) * 0.9) < 0.07;  // chevron
    case 1: {
      double r = std::hypot(x, y);
      return r > 0.13 && r < 0.22;
    }                                                                                           // ring
    case 2: return std::abs(x) < 0.07 || std::abs(y) < 0.07 ? std::hypot(x, y) < 0.26 : false;  // cross
    case 3:
      return std::abs(y + 0.02) < 0.06 || std::abs(y - 0.16) < 0.06 || std::abs(y + 0.2) < 0.06 ? std::abs(x) < 0.24
                                                                                                : false;  // bars
    default: {                                                                                            // star
      double a = std::atan2(y, x), r = std::hypot(x, y);
      return r < 0.14 + 0.1 * std::cos(5 * a);
    }
  }
}

std::vector<std::uint8_t> emblem(std::string_view slug, int size) {
  const std::uint32_t h = fnv1a(slug);
  const int shape = static_cast<int>(h % 4), mark = static_cast<int>((h >> 4) % 5);
  const Rgb base = kPalette[(h >> 8) % kPalette.size()];
  const Rgb ink = ((h >> 12) & 1) ? Rgb{255, 255, 255} : Rgb{24, 26, 32};
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(size) * size * 4, 0);
  const int ss = 4;  // supersampling keeps the edges smooth
  for (int py = 0; py < size; ++py)
    for (int px = 0; px < size; ++px) {
      double r = 0, g = 0, b = 0, cover = 0;
      for (int sy = 0; sy < ss; ++sy)
        for (int sx = 0; sx < ss; ++sx) {
          double x = (px + (sx + 0.5) / ss) / size - 0.5, y = (py + (sy + 0.5) / ss) / size - 0.5;
          if (!in_outline(shape, x, y)) continue;
          // A darker rim and a soft top light give the badge some depth.
          bool rim = !in_outline(shape, x * 1.12, y * 1.12);
          Rgb c = in_mark(mark, x, y) ? ink : base;
          double shade = rim ? 0.7 : 1.0 - 0.25 * (y + 0.5);
          r += c.r * shade, g += c.g * shade, b += c.b * shade, cover += 1;
        }
      if (cover == 0) continue;
      auto* p = &rgba[(static_cast<std::size_t>(py) * size + px) * 4];
      p[0] = static_cast<std::uint8_t>(std::clamp(r / cover, 0.0, 255.0));
      p[1] = static_cast<std::uint8_t>(std::clamp(g / cover, 0.0, 255.0));
      p[2] = static_cast<std::uint8_t>(std::clamp(b / cover, 0.0, 255.0));
      p[3] = static_cast<std::uint8_t>(255.0 * cover / (ss * ss));
    }
  std::uint8_t* out = nullptr;
  std::size_t n = WebPEncodeRGBA(rgba.data(), size, size, size * 4, 80.0f, &out);
  if (n == 0) throw std::runtime_error("webp encoding failed");
  std::vector<std::uint8_t> bytes(out, out + n);
  WebPFree(out);
  return bytes;
}

}  // namespace

void draw_algs_pictures(const std::filesystem::path& out) {
  const auto dir = out / "teams";
  std::filesystem::create_directories(dir);
  for (std::string_view slug : kTeamSlugs) {
    const auto bytes = emblem(slug, 64);
    const auto path = dir / (std::string(slug) + ".webp");
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!file) throw std::runtime_error("cannot write " + path.string());
  }
}

}  // namespace varo::ui_gen
