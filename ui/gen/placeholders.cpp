// Draws the web UI's placeholder pictures: plain synthetic shapes and gradients, so the pages have
// every picture they refer to (brand mark, maps, legends, rank badges, weapons, class and ability
// icons, share-card backgrounds) without taking any artwork from the game or its publisher.
//   varo-ui-placeholders <output dir>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <turbojpeg.h>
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

std::vector<std::uint8_t> encode_jpeg(const Image& img, int quality) {
  tjhandle tj = tjInitCompress();
  if (!tj) throw std::runtime_error("jpeg encoder unavailable");
  unsigned char* out = nullptr;
  unsigned long n = 0;
  const int rc = tjCompress2(tj, img.rgba.data(), img.w, img.w * 4, img.h, TJPF_RGBA, &out, &n, TJSAMP_420, quality,
                             TJFLAG_ACCURATEDCT);
  std::vector<std::uint8_t> bytes;
  if (rc == 0) bytes.assign(out, out + n);
  tjFree(out);
  tjDestroy(tj);
  if (bytes.empty()) throw std::runtime_error("jpeg encoding failed");
  return bytes;
}

// The brand mark: a red rounded square carrying a white chevron.
Image logo_mark() {
  const int s = 64;
  Image img(s, s);
  for (int y = 0; y < s; ++y)
    for (int x = 0; x < s; ++x) {
      double cx = std::max(std::abs(x + 0.5 - s / 2.0) - 20.0, 0.0),
             cy = std::max(std::abs(y + 0.5 - s / 2.0) - 20.0, 0.0);
      if (std::hypot(cx, cy) > 12.0) continue;
      double u = (x + 0.5) / s, v = (y + 0.5) / s;
      // A "V": two slanted strokes meeting low in the middle.
      double d1 = std::abs((u - 0.22) * 0.9 - (v - 0.25) * 0.45), d2 = std::abs((0.78 - u) * 0.9 - (v - 0.25) * 0.45);
      bool stroke = v > 0.22 && v < 0.8 && std::min(d1, d2) < 0.055;
      if (stroke) img.put(x, y, 255, 255, 255);
      else img.put(x, y, static_cast<std::uint8_t>(214 - 40 * v), static_cast<std::uint8_t>(60 + 20 * u), 47);
    }
  return img;
}

std::uint8_t clamp8(double v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0)); }

// A stable small hash of a name, so each legend, weapon or badge gets its own tint and shape.
unsigned name_hash(const std::string& s) {
  unsigned h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

// A map placeholder: a terrain-like height field with shore, contour bands and a faint grid, tinted
// per map; square, so marks drawn as fractions of it land where the user put them.
Image map_picture(int seed, int size) {
  Image img(size, size);
  double hue = seed * 0.9;
  const double k = 320.0 / size;
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x) {
      double u = x * k, v = y * k;
      double n = std::sin(u * 0.045 + seed) * std::cos(v * 0.06 - seed * 0.5) * 0.35 +
                 std::sin(u * 0.11 - v * 0.07 + seed * 1.7) * 0.15 + 0.5;
      double dx = (x + 0.5) / size - 0.5, dy = (y + 0.5) / size - 0.5;
      double land = n + 0.45 - 1.6 * std::hypot(dx, dy);
      bool grid = x % (size / 8) == 0 || y % (size / 8) == 0;
      double r, g, b;
      if (land < 0.1) {
        r = 30, g = 60 + 40 * land, b = 95 + 60 * land;
      } else {
        r = 60 + 90 * n + 40 * std::sin(hue), g = 70 + 80 * n + 40 * std::sin(hue + 2.1),
        b = 60 + 70 * n + 40 * std::sin(hue + 4.2);
        if (std::fmod(land * 12.0, 1.0) < 0.04) r -= 25, g -= 25, b -= 25;
      }
      if (grid) r += 30, g += 30, b += 30;
      img.put(x, y, clamp8(r), clamp8(g), clamp8(b));
    }
  return img;
}

// A legend placeholder: a head-and-shoulders silhouette over a tinted backdrop. `cutout` leaves
// the backdrop transparent (the share card lays the figure over its own background).
Image legend_picture(const std::string& slug, int w, int h, bool cutout) {
  Image img(w, h);
  unsigned hs = name_hash(slug);
  double hue = (hs % 360) / 57.3;
  double cr = 120 + 100 * std::sin(hue), cg = 120 + 100 * std::sin(hue + 2.1), cb = 120 + 100 * std::sin(hue + 4.2);
  double headR = 0.16 + (hs >> 9) % 5 * 0.01;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double u = (x + 0.5) / w - 0.5, v = (y + 0.5) / h;
      double head = std::hypot(u * w / h * 1.6, v - 0.38) - headR;
      double body = v > 0.6 ? std::abs(u) - (0.18 + (v - 0.6) * 0.9) : 1.0;
      bool figure = head < 0 || body < 0;
      if (figure) {
        double shade = 0.75 + 0.25 * (1 - v);
        img.put(x, y, clamp8(cr * shade), clamp8(cg * shade), clamp8(cb * shade));
      } else if (!cutout) {
        img.put(x, y, clamp8(20 + 30 * v + cr * 0.12), clamp8(24 + 20 * v + cg * 0.12),
                clamp8(32 + 10 * v + cb * 0.12));
      }
    }
  return img;
}

// A rank badge: a shield in the tier's colour with one bar per division step above it.
Image rank_badge(std::uint32_t rgb, int bars, bool crown) {
  const int s = 128;
  Image img(s, s);
  double r = rgb >> 16 & 255, g = rgb >> 8 & 255, b = rgb & 255;
  for (int y = 0; y < s; ++y)
    for (int x = 0; x < s; ++x) {
      double u = (x + 0.5) / s - 0.5, v = (y + 0.5) / s;
      double half = v < 0.62 ? 0.38 : 0.38 * (1 - (v - 0.62) / 0.3);
      if (v < 0.08 || v > 0.92 || std::abs(u) > half) continue;
      bool edge = std::abs(u) > half - 0.05 || v < 0.13;
      double shade = edge ? 0.55 : 0.85 + 0.15 * (1 - v);
      bool bar = false;
      for (int i = 0; i < bars; ++i)
        if (std::abs(v - (0.62 - i * 0.12)) < 0.035 && std::abs(u) < 0.22) bar = true;
      bool star = crown && std::hypot(u, v - 0.42) < 0.12;
      if (bar || star) img.put(x, y, 250, 250, 245);
      else img.put(x, y, clamp8(r * shade), clamp8(g * shade), clamp8(b * shade));
    }
  return img;
}

// A weapon placeholder: a side view of a stock, body, magazine and barrel whose proportions
// follow the name.
Image weapon_picture(const std::string& key) {
  const int w = 256, h = 96;
  Image img(w, h);
  unsigned hs = name_hash(key);
  int barrel = 40 + static_cast<int>(hs % 60), mag = 10 + static_cast<int>((hs >> 8) % 14),
      body = 70 + static_cast<int>((hs >> 16) % 40);
  auto box = [&](int x0, int y0, int x1, int y1, std::uint8_t c) {
    for (int y = std::max(0, y0); y < std::min(h, y1); ++y)
      for (int x = std::max(0, x0); x < std::min(w, x1); ++x) img.put(x, y, c, c, static_cast<std::uint8_t>(c + 10));
  };
  int left = (w - (30 + body + barrel)) / 2;
  box(left, 38, left + 30, 58, 150);
  box(left + 30, 32, left + 30 + body, 56, 205);
  box(left + 30 + body, 40, left + 30 + body + barrel, 46, 180);
  box(left + 30 + body / 2, 56, left + 30 + body / 2 + mag, 56 + 14 + static_cast<int>(hs % 16), 170);
  box(left + 38, 56, left + 50, 72, 160);
  return img;
}

std::vector<std::uint8_t> text_bytes(const std::string& s) { return {s.begin(), s.end()}; }

// A line icon: a circle holding a glyph that differs per slot, in the currentColor of its page.
std::string ability_svg(const std::string& slot, unsigned hs) {
  std::string glyph;
  if (slot == "passive") glyph = "<path d=\"M12 6v12M6 12h12\"/>";
  else if (slot == "tactical") glyph = "<path d=\"M7 16l5-9 5 9z\"/>";
  else glyph = "<path d=\"M12 5l2 5h5l-4 3 2 6-5-4-5 4 2-6-4-3h5z\"/>";
  std::string r = std::to_string(9 + hs % 2);
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" width=\"48\" height=\"48\" fill=\"none\" "
         "stroke=\"#111\" stroke-width=\"1.6\" stroke-linejoin=\"round\"><circle cx=\"12\" cy=\"12\" r=\"" +
         r + "\"/>" + glyph + "</svg>\n";
}

std::string class_svg(const std::string& color, int sides) {
  std::string pts;
  for (int i = 0; i < sides; ++i) {
    double a = -3.14159265 / 2 + i * 2 * 3.14159265 / sides;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f,%.2f ", 12 + 9 * std::cos(a), 12 + 9 * std::sin(a));
    pts += buf;
  }
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" width=\"48\" height=\"48\"><polygon points=\"" +
         pts + "\" fill=\"" + color + "\" stroke=\"#0d1117\" stroke-width=\"1.2\"/></svg>\n";
}

}  // namespace

// A share-card background: soft diagonal light bands and a faint hex grid over a base tone, dark
// crimson or daylight paper; the card lays its gradient, scrim and text over it.
Image card_background(bool light) {
  const int w = 1080, h = 1200;
  Image img(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double u = (x + 0.5) / w, v = (y + 0.5) / h;
      const double band = 0.5 + 0.5 * std::sin((u * 1.3 + v * 0.8) * 9.0);
      const double glow = std::exp(-((u - 0.78) * (u - 0.78) * 6.0 + (v - 0.18) * (v - 0.18) * 9.0));
      const double hx = std::fmod(x + (static_cast<int>(y / 26.0) % 2) * 15.0, 30.0), hy = std::fmod(y, 26.0);
      const double grid = (hx < 1.0 || hy < 1.0) ? 1.0 : 0.0;
      double r, g, b;
      if (light) {
        r = 246 - 10 * v + 6 * band - 8 * grid, g = 243 - 12 * v + 5 * band - 8 * grid,
        b = 236 - 14 * v + 4 * band - 8 * grid;
        r += 8 * glow, g += 4 * glow;
      } else {
        r = 18 + 22 * band * (1 - v) + 90 * glow + 10 * grid, g = 10 + 6 * band + 18 * glow + 6 * grid,
        b = 16 + 10 * band + 22 * glow + 8 * grid;
      }
      img.put(x, y, clamp8(r), clamp8(g), clamp8(b));
    }
  return img;
}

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
    for (const char* m : maps)
      write_file(out / "img" / "maps" / (std::string(m) + ".webp"), encode_webp(map_picture(seed++, 2048)));
    varo::ui_gen::draw_algs_pictures(out);
    const char* ring_maps[] = {"broken_moon", "e_district", "olympus", "storm_point", "worlds_edge"};
    for (const char* m : ring_maps)
      write_file(out / "ring-practice" / "maps" / (std::string(m) + ".webp"), encode_webp(map_picture(seed++, 2048)));

    const char* legends[] = {"bloodhound", "gibraltar", "lifeline", "pathfinder", "wraith",    "bangalore", "caustic",
                             "mirage",     "octane",    "wattson",  "crypto",     "revenant",  "loba",      "rampart",
                             "horizon",    "fuse",      "valkyrie", "seer",       "ash",       "newcastle", "vantage",
                             "catalyst",   "ballistic", "conduit",  "alter",      "madmaggie", "sparrow",   "axle"};
    for (const std::string l : legends) {
      std::string portrait = l == "madmaggie" ? "mad-maggie" : l;
      write_file(out / "legends" / (portrait + ".webp"), encode_webp(legend_picture(l, 160, 160, false)));
      write_file(out / "img" / "legends" / ("bust-" + l + ".webp"), encode_webp(legend_picture(l, 256, 256, false)));
      write_file(out / "img" / "legends" / ("card-" + l + ".webp"), encode_webp(legend_picture(l, 360, 540, false)));
      write_file(out / "img" / "legends" / ("cardcut-" + l + ".webp"), encode_webp(legend_picture(l, 360, 540, true)));
      for (const std::string slot : {"passive", "tactical", "ultimate"})
        write_file(out / "img" / "abilities" / (l + "-" + slot + ".svg"),
                   text_bytes(ability_svg(slot, name_hash(l + slot))));
    }

    struct Tier {
      const char* key;
      std::uint32_t rgb;
    };
    const Tier tiers[] = {{"rookie", 0x9aa3ad}, {"bronze", 0xb0834e},   {"silver", 0xc3cad4},
                          {"gold", 0xe8b830},   {"platinum", 0x7dd3fc}, {"diamond", 0x5b9cff}};
    for (const Tier& t : tiers) {
      write_file(out / "ranks" / (std::string(t.key) + ".webp"), encode_webp(rank_badge(t.rgb, 0, false)));
      for (int d = 1; d <= 4; ++d)
        write_file(out / "ranks" / (std::string(t.key) + std::to_string(d) + ".webp"),
                   encode_webp(rank_badge(t.rgb, 5 - d, false)));
    }
    write_file(out / "varo-assets" / "card-bg.jpg", encode_jpeg(card_background(false), 86));
    write_file(out / "varo-assets" / "card-bg-light.jpg", encode_jpeg(card_background(true), 86));
    write_file(out / "ranks" / "master.webp", encode_webp(rank_badge(0xef4444, 0, true)));
    write_file(out / "ranks" / "varo-master.webp", encode_webp(rank_badge(0xef4444, 1, true)));
    write_file(out / "ranks" / "varo-predator.webp", encode_webp(rank_badge(0xc026d3, 2, true)));

    const char* weapons[] = {"3030",        "alternator", "bocek",      "car",        "chargerifle", "devotion",
                             "eva8",        "flatline",   "g7scout",    "havoc",      "hemlok",      "kraber",
                             "lstar",       "longbow",    "mastiff",    "mozambique", "nemesis",     "p2020",
                             "peacekeeper", "prowler",    "r301",       "r99",        "re45",        "rampage",
                             "sentinel",    "spitfire",   "tripletake", "volt",       "wingman"};
    for (const std::string w : weapons)
      write_file(out / "img" / "weapons" / (w + ".webp"), encode_webp(weapon_picture(w)));

    struct Class {
      const char* slug;
      const char* color;
      int sides;
    };
    const Class classes[] = {{"assault", "#ff5c4a", 3},
                             {"skirmisher", "#d9a441", 4},
                             {"recon", "#a86fdc", 5},
                             {"support", "#6fa8dc", 6},
                             {"controller", "#4caf7d", 8}};
    for (const Class& c : classes)
      write_file(out / "img" / "classes" / (std::string(c.slug) + ".svg"), text_bytes(class_svg(c.color, c.sides)));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "varo-ui-placeholders: %s\n", e.what());
    return 1;
  }
  return 0;
}
