#pragma once
// Legend identification: the portrait square at the bottom left of an in-match frame is matched
// against the built-in portraits by local features (SIFT) under a similarity transform, then the
// warped portrait's colours are compared with the square.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "matches/image.hpp"

namespace varo::matches::legend {

struct LegendMatch {
  std::string name;
  double score = 0;   // colour similarity, 0 … 1
  double margin = 0;  // lead over the next different legend
  std::uint32_t inliers = 0;
};

struct LegendReference {
  std::string name;
  std::vector<std::uint8_t> pixels;  // 220 × 220 RGBA
  std::uint32_t opaque = 0;          // pixels with alpha ≥ 128
  std::vector<std::pair<double, double>> keypoints;
  std::vector<std::array<float, 128>> descriptors;
};

struct Portrait {
  std::string_view name;
  std::span<const std::uint8_t> webp;
};

// The 28 built-in portraits, in table order.
std::span<const Portrait> builtin_portraits();

// Prepares a list of portraits (entries that do not decode are left out).
std::vector<LegendReference> prepare_references(std::span<const Portrait> portraits);
// The built-in references, prepared once on first use.
const std::vector<LegendReference>& load_references();
// Whether the built-in references have been prepared yet.
bool references_prepared();

// The portrait square of a picture's content rectangle; none when it does not fit the picture.
std::optional<image::PixelRect> portrait_square(const image::DecodedImage& img);

std::optional<LegendMatch> identify_legend(const image::DecodedImage& img);
// The same against a given reference list.
std::optional<LegendMatch> identify_legend(const image::DecodedImage& img, const std::vector<LegendReference>& refs);

// Resamples 8-bit pixels with `channels` channels to dw × dh with the Lanczos filter of support 3.
std::vector<std::uint8_t> resize_lanczos3(const std::uint8_t* src, int sw, int sh, int channels, int dw, int dh);

// Least-squares similarity transform x' = a·x − b·y + tx, y' = b·x + a·y + ty; none when the
// source points coincide.
struct Similarity {
  double a, b, tx, ty;
};
std::optional<Similarity> estimate_similarity(std::span<const std::pair<double, double>> from,
                                              std::span<const std::pair<double, double>> to);

// Whether a re-estimated transform's scale √(a² + b²) is acceptable (0.6 … 1.6).
bool scale_acceptable(const Similarity& t);

}  // namespace varo::matches::legend
