#pragma once
// Digit templates: numbers drawn in the HUD font are read by cutting a mask into glyphs, stretching
// each onto a 32 × 24 grid and comparing it with the built-in variants of "0" … "9".
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.hpp"
#include "matches/image.hpp"

namespace varo::matches::templates {

inline constexpr int kGridRows = 32;
inline constexpr int kGridCols = 24;
using GlyphGrid = std::array<float, kGridRows * kGridCols>;

using DigitClasses = std::unordered_map<std::string, std::vector<GlyphGrid>>;

struct DigitTemplates {
  DigitClasses digits;
  std::vector<std::vector<float>> separators;  // "/" variants, as written (no size check)
  std::size_t digit_grid_count() const;
};

struct Glyph {
  std::vector<std::uint8_t> pixels;  // 0 or 1, row-major
  std::uint32_t width = 0, height = 0;
  std::uint32_t left = 0;  // the mask column of the glyph's first column
};

struct InkBox {
  std::uint32_t top, bottom, left, right;  // bottom, right exclusive
};

struct GlyphScore {
  std::string text;
  float score = 0, margin = 0;
};

struct DigitReading {
  std::string text;
  float lowest = 1.0f;
};

// The built-in document (compiled into the program).
std::string_view builtin_document();

// Parses a template document; the four load texts on failure.
Result<DigitTemplates> parse_templates(std::string_view document);
// Parses the built-in document.
Result<DigitTemplates> load_templates();
// The process-wide templates, loaded once on first use; a failed load keeps its text for good.
const Result<DigitTemplates>& shared_templates();

std::vector<Glyph> split_glyphs(const image::BinaryMask& mask, int gap);
std::optional<InkBox> ink_box(const Glyph& glyph);
std::uint64_t ink(const Glyph& glyph);
bool looks_like_stroke(const Glyph& glyph);
// The glyph screen: false for marks that are not digits (dots, colons, thin strokes). `tallest`
// is the height the glyph is compared with.
bool passes_screen(const Glyph& glyph, std::uint32_t tallest);
std::optional<GlyphGrid> normalize_glyph(const Glyph& glyph);
float grid_similarity(const float* a, std::size_t a_len, const float* b, std::size_t b_len);
inline float grid_similarity(const GlyphGrid& a, const GlyphGrid& b) {
  return grid_similarity(a.data(), a.size(), b.data(), b.size());
}
std::optional<std::pair<std::string, float>> classify_glyph(const DigitClasses& classes, const Glyph& glyph);
std::optional<DigitReading> read_digits(const DigitClasses& classes, const image::BinaryMask& mask, int gap,
                                        bool separator_mode);
std::vector<GlyphScore> explain_glyphs(const DigitClasses& classes, const image::BinaryMask& mask);

// Tallest glyph height of a split (0 when empty).
std::uint32_t tallest(const std::vector<Glyph>& glyphs);

}  // namespace varo::matches::templates
