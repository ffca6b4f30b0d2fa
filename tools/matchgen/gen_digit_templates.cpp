// Writes the digit template document: "0" … "9" and "/" drawn in the HUD font and its weight
// variants at the sizes the HUD shows, sharp and blurred, white, orange and yellow, cut out under
// the recognizer's own pixel rules and normalised as it normalises glyphs; from all of them the
// most different variants are kept, in the counts the recognizer's document has.
//   gen-digit-templates OUT.json
#include <algorithm>
#include <array>
#include <bitset>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "matches/image.hpp"
#include "matches/templates.hpp"
#include "tools/matchgen/screens.hpp"

namespace mg = varo::tools::matchgen;
namespace img = varo::matches::image;
namespace tpl = varo::matches::templates;

namespace {

struct Style {
  cv::Scalar colour;
  img::BinarizeRule rule;
};

std::optional<tpl::GlyphGrid> render(const std::string& ch, int bold, int size, double blur, const Style& style, int jpeg) {
  cv::Mat canvas(size * 3, size * 3, CV_8UC3, cv::Scalar(30, 24, 20));
  mg::draw_text(canvas, mg::digit_font_path(0), ch, cv::Point(size, size * 2), size, style.colour, 0, bold);
  if (blur > 0) cv::GaussianBlur(canvas, canvas, cv::Size(0, 0), blur);
  if (jpeg > 0) {
    // As captured: a little noise, then the encoder.
    cv::Mat noise(canvas.size(), CV_16SC3), wide;
    cv::theRNG().state = std::uint64_t(size) * 131 + bold * 7 + std::uint64_t(ch[0]);
    cv::randn(noise, 0, 3);
    canvas.convertTo(wide, CV_16SC3);
    wide += noise;
    wide.convertTo(canvas, CV_8UC3);
    auto bytes = mg::encode(canvas, ".jpg", jpeg);
    std::vector<uchar> raw(bytes.begin(), bytes.end());
    canvas = cv::imdecode(raw, cv::IMREAD_COLOR);
  }
  img::DecodedImage d;
  d.width = canvas.cols;
  d.height = canvas.rows;
  for (int y = 0; y < canvas.rows; ++y)
    for (int x = 0; x < canvas.cols; ++x) {
      auto p = canvas.at<cv::Vec3b>(y, x);
      d.pixels.insert(d.pixels.end(), {p[2], p[1], p[0]});
    }
  auto mask = img::binarize(d, {0, 0, d.width, d.height}, style.rule);
  auto glyphs = tpl::split_glyphs(mask, 2);
  if (glyphs.size() != 1) return std::nullopt;
  return tpl::normalize_glyph(glyphs[0]);
}

// Greedy cover: keep the variant that stands for the most variants not yet stood for (a variant
// stands for another when their grids overlap by 0.8 or more). Used for the separator.
std::vector<tpl::GlyphGrid> choose(const std::vector<tpl::GlyphGrid>& all, std::size_t count) {
  const std::size_t n = all.size();
  std::vector<std::vector<std::size_t>> covers(n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      if (tpl::grid_similarity(all[i], all[j]) >= 0.8f) covers[i].push_back(j);
  std::vector<bool> covered(n, false);
  std::vector<tpl::GlyphGrid> kept;
  while (kept.size() < count) {
    std::size_t best = n, gain = 0;
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t g = 0;
      for (auto j : covers[i]) g += !covered[j];
      if (g > gain) gain = g, best = i;
    }
    if (best == n) break;
    for (auto j : covers[best]) covered[j] = true;
    kept.push_back(all[best]);
  }
  return kept;
}

// Digits: grids are added one at a time, each time the one (within its digit's count) that makes
// the most rendered variants classify right under the recognizer's own rule (best ≥ 0.75 and 0.1
// ahead of any other digit); ties go to the one that raises its digit's scores most.
std::vector<std::vector<tpl::GlyphGrid>> choose_digits(const std::vector<tpl::GlyphGrid>& all, const std::vector<int>& cls,
                                                       const std::vector<std::size_t>& counts) {
  const std::size_t n = all.size();
  std::vector<std::bitset<768>> bits(n);
  for (std::size_t i = 0; i < n; ++i)
    for (int k = 0; k < 768; ++k) bits[i][k] = all[i][k] >= 0.5f;
  std::vector<float> iou(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i; j < n; ++j) {
      std::size_t u = (bits[i] | bits[j]).count();
      float v = u ? float((bits[i] & bits[j]).count()) / float(u) : 0.0f;
      iou[i * n + j] = iou[j * n + i] = v;
    }
  std::vector<std::array<float, 10>> best(n);
  for (auto& b : best) b.fill(0.0f);
  auto right = [&](std::size_t v, const std::array<float, 10>& b) {
    float own = b[cls[v]], other = 0;
    for (int k = 0; k < 10; ++k)
      if (k != cls[v]) other = std::max(other, b[k]);
    return own >= 0.75f && own - other >= 0.1f;
  };
  std::vector<std::vector<tpl::GlyphGrid>> kept(10);
  std::vector<bool> used(n, false);
  while (true) {
    std::size_t pick = n;
    double pick_gain = -1;
    for (std::size_t t = 0; t < n; ++t) {
      int c = cls[t];
      if (used[t] || kept[c].size() >= counts[c]) continue;
      long delta = 0;
      double lift = 0;
      for (std::size_t v = 0; v < n; ++v) {
        float s = iou[v * n + t];
        if (s <= best[v][c]) continue;
        auto b = best[v];
        b[c] = s;
        delta += long(right(v, b)) - long(right(v, best[v]));
        if (cls[v] == c) lift += s - best[v][c];
      }
      double gain = double(delta) * 1000.0 + lift;
      if (gain > pick_gain) pick_gain = gain, pick = t;
    }
    if (pick == n) break;
    used[pick] = true;
    kept[cls[pick]].push_back(all[pick]);
    for (std::size_t v = 0; v < n; ++v) best[v][cls[pick]] = std::max(best[v][cls[pick]], iou[v * n + pick]);
  }
  return kept;
}

void write_grid(std::ofstream& out, const tpl::GlyphGrid& g, bool last) {
  out << "      [\n";
  for (int r = 0; r < tpl::kGridRows; ++r) {
    out << "        [";
    for (int c = 0; c < tpl::kGridCols; ++c) out << (c ? ", " : "") << (g[r * tpl::kGridCols + c] >= 0.5f ? "1.0" : "0.0");
    out << (r + 1 < tpl::kGridRows ? "],\n" : "]\n");
  }
  out << (last ? "      ]\n" : "      ],\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("gen-digit-templates OUT.json\n", stderr);
    return 2;
  }
  const std::map<std::string, std::size_t> counts = {{"0", 12}, {"1", 13}, {"2", 8}, {"3", 8}, {"4", 10}, {"5", 10},
                                                     {"6", 15}, {"7", 5},  {"8", 8}, {"9", 5}, {"/", 4}};
  const Style styles[] = {{cv::Scalar(235, 235, 235), img::BinarizeRule::Brightness},
                          {cv::Scalar(0, 120, 255), img::BinarizeRule::Orange},
                          {cv::Scalar(60, 215, 250), img::BinarizeRule::Yellow}};
  const int sizes[] = {21, 14, 16, 18, 19, 22, 24, 26, 28, 32, 36, 42, 48, 56, 64, 80, 96};
  std::map<std::string, std::vector<tpl::GlyphGrid>> grids;
  std::map<std::string, std::vector<int>> weights;
  std::map<std::string, std::vector<std::string>> labels;
  for (const auto& [ch, count] : counts)
    for (int weight : {0, 1, 2})
      for (int size : sizes)
        for (double blur : {0.0, 0.7})
          for (const auto& style : styles)
            for (int jpeg : {0, 60, 45})
              // Heavier weights only where the HUD uses them: the coloured triple, a pixel or two
              // heavier the larger it is drawn.
              if (weight == 0 || (style.rule == img::BinarizeRule::Orange && weight == mg::heavy_weight(size)))
              if (auto g = render(ch, weight, size, blur, style, jpeg)) {
                grids[ch].push_back(*g);
                weights[ch].push_back(4);
                labels[ch].push_back("w" + std::to_string(weight) + "s" + std::to_string(size) + (blur > 0 ? "b" : "") + (jpeg ? "j" : "") + "r" + std::to_string(int(style.rule)));  // the HUD's own weight first
              }

  std::map<std::string, std::vector<tpl::GlyphGrid>> kept;
  kept["/"] = choose(grids["/"], counts.at("/"));
  std::vector<tpl::GlyphGrid> digits;
  std::vector<int> cls;
  std::vector<std::size_t> quota(10);
  for (int d = 0; d < 10; ++d) {
    std::string key(1, char('0' + d));
    quota[d] = counts.at(key);
    for (const auto& g : grids[key]) digits.push_back(g), cls.push_back(d);
  }
  auto chosen = choose_digits(digits, cls, quota);
  for (int d = 0; d < 10; ++d) kept[std::string(1, char('0' + d))] = chosen[d];

  // Self-check: how the kept digits classify every rendered variant.
  tpl::DigitClasses classes;
  for (const auto& [ch, g] : kept)
    if (ch != "/") classes[ch] = g;
  std::size_t total = 0, right = 0;
  for (const auto& [ch, all] : grids) {
    if (ch == "/") continue;
    for (std::size_t k = 0; k < all.size(); ++k) {
      if (weights[ch][k] == 1) continue;
      const auto& g = all[k];
      tpl::Glyph glyph{std::vector<std::uint8_t>(g.begin(), g.end()), tpl::kGridCols, tpl::kGridRows};
      auto c = tpl::classify_glyph(classes, glyph);
      ++total;
      right += c && c->first == ch;
      if (std::getenv("VARO_GEN_VERBOSE") && !(c && c->first == ch))
        std::fprintf(stderr, "missed %s %s → %s\n", ch.c_str(), labels[ch][k].c_str(), c ? c->first.c_str() : "-");
    }
  }
  std::fprintf(stderr, "HUD-font variants classified right: %zu of %zu\n", right, total);

  std::ofstream out(argv[1], std::ios::trunc);
  out << "{\n  \"templates\": {\n";
  std::size_t i = 0;
  for (char d = '0'; d <= '9'; ++d, ++i) {
    std::string key(1, d);
    out << "    \"" << key << "\": [\n";
    for (std::size_t k = 0; k < kept[key].size(); ++k) write_grid(out, kept[key][k], k + 1 == kept[key].size());
    out << (d < '9' ? "    ],\n" : "    ]\n");
  }
  out << "  },\n  \"punctuation\": {\n    \"/\": [\n";
  for (std::size_t k = 0; k < kept["/"].size(); ++k) write_grid(out, kept["/"][k], k + 1 == kept["/"].size());
  out << "    ]\n  }\n}";
  if (!out.flush()) return 1;
  for (const auto& [ch, g] : kept) std::fprintf(stderr, "%s: %zu of %zu variants kept\n", ch.c_str(), g.size(), grids[ch].size());
  return 0;
}
