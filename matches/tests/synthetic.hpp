#pragma once
// Templates and masks made for tests: each digit is a two-cell frame with a block whose place
// tells the digit, so a glyph drawn from a grid classifies as that digit with certainty.
#include <string>
#include <string_view>

#include "matches/templates.hpp"

namespace varo::matches::testing {

inline templates::GlyphGrid digit_grid(int d) {
  templates::GlyphGrid g{};
  for (int r = 0; r < 32; ++r)
    for (int c = 0; c < 24; ++c) {
      bool frame = r < 2 || r >= 30 || c < 2 || c >= 22;
      int br = 2 + (d / 2) * 5, bc = 2 + (d % 2) * 10;
      bool block = r >= br && r < br + 5 && c >= bc && c < bc + 10;
      g[r * 24 + c] = (frame || block) ? 1.0f : 0.0f;
    }
  return g;
}

// A slash one glyph cell wide per row, leaning right.
inline templates::GlyphGrid slash_grid() {
  templates::GlyphGrid g{};
  for (int r = 0; r < 32; ++r) {
    int c = 23 - r * 24 / 32;
    for (int k = -1; k <= 1; ++k)
      if (c + k >= 0 && c + k < 24) g[r * 24 + c + k] = 1.0f;
  }
  return g;
}

inline templates::DigitTemplates synthetic_templates() {
  templates::DigitTemplates t;
  for (int d = 0; d <= 9; ++d) t.digits[std::string(1, char('0' + d))] = {digit_grid(d)};
  auto s = slash_grid();
  t.separators.push_back(std::vector<float>(s.begin(), s.end()));
  return t;
}

// A mask drawing `text` (digits, "/", ":" and "." for a noise dot, "|" for a thin stroke, "!" for
// the plain bar of a narrow face's 1, as tall as the digits and too thin for the glyph screen; "#"
// a hash as tall as the digits and wider, "n" one as tall and narrower, "s" a small one) as 32-row
// glyphs, 3 blank columns apart, with 2 blank rows above and below.
inline image::BinaryMask draw(std::string_view text, std::uint32_t spacing = 3) {
  std::vector<std::vector<std::uint8_t>> cols;  // columns of 36 rows
  auto put_grid = [&](const templates::GlyphGrid& g) {
    for (int c = 0; c < 24; ++c) {
      std::vector<std::uint8_t> col(36, 0);
      for (int r = 0; r < 32; ++r) col[2 + r] = g[r * 24 + c] >= 0.5f;
      cols.push_back(col);
    }
  };
  for (char ch : text) {
    if (!cols.empty())
      for (std::uint32_t i = 0; i < spacing; ++i) cols.emplace_back(36, 0);
    if (ch >= '0' && ch <= '9') put_grid(digit_grid(ch - '0'));
    else if (ch == '/') put_grid(slash_grid());
    else if (ch == ':' || ch == '.') {
      for (int c = 0; c < 4; ++c) {
        std::vector<std::uint8_t> col(36, 0);
        for (int r : {20, 21, 22, 23}) col[2 + r] = 1;
        if (ch == ':')
          for (int r : {8, 9, 10, 11}) col[2 + r] = 1;
        cols.push_back(col);
      }
    } else if (ch == '#' || ch == 'n' || ch == 's') {
      // Two strokes 4 columns wide, two bars 4 rows high, in a box of w × h at the glyph's foot.
      const int w = ch == '#' ? 28 : ch == 'n' ? 18 : 14, h = ch == 's' ? 14 : 32, top = 32 - h;
      for (int c = 0; c < w; ++c) {
        std::vector<std::uint8_t> col(36, 0);
        const bool stroke = (c >= w / 4 && c < w / 4 + 4) || (c >= w - w / 4 - 4 && c < w - w / 4);
        for (int r = 0; r < h; ++r) {
          const bool bar =
              (r >= h / 4 && r < h / 4 + std::max(2, h / 8)) || (r >= h - h / 4 - std::max(2, h / 8) && r < h - h / 4);
          col[2 + top + r] = stroke || bar;
        }
        cols.push_back(col);
      }
    } else if (ch == '|' || ch == '!') {
      for (int c = 0; c < (ch == '|' ? 3 : 2); ++c) {
        std::vector<std::uint8_t> col(36, 0);
        for (int r = 0; r < 32; ++r) col[2 + r] = 1;
        cols.push_back(col);
      }
    }
  }
  image::BinaryMask m;
  m.width = static_cast<std::uint32_t>(cols.size());
  m.height = 36;
  m.pixels.resize(std::size_t(m.width) * m.height);
  for (std::uint32_t x = 0; x < m.width; ++x)
    for (std::uint32_t y = 0; y < 36; ++y) m.pixels[y * m.width + x] = cols[x][y];
  return m;
}

}  // namespace varo::matches::testing
