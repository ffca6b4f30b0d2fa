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
  std::vector<int> sizes;
  bool heavy;  // drawn heavier, as the HUD draws its coloured figures
};

// One capture of a rendered glyph: where it falls on the encoder's 16-pixel blocks (the colour
// planes are halved, so the glyph's edges change with it), the background, the noise and the
// encoder, as the screens are captured.
struct Take {
  double dx;
  int dy;
  cv::Scalar background;
  double noise;
  int jpeg;  // 0: lossless
};

std::optional<tpl::GlyphGrid> render(const std::string& ch, int bold, int size, double blur, const Style& style, const Take& take,
                                     std::uint64_t seed) {
  cv::Mat canvas(size * 3, size * 3, CV_8UC3, take.background);
  const int whole = int(take.dx);
  mg::draw_text(canvas, mg::digit_font_path(0), ch, cv::Point(size + whole, size * 2 + take.dy), size, style.colour, 0, bold,
                take.dx - whole);
  if (blur > 0) cv::GaussianBlur(canvas, canvas, cv::Size(0, 0), blur);
  if (take.noise > 0) {
    cv::Mat noise(canvas.size(), CV_16SC3), wide;
    cv::theRNG().state = seed;
    cv::randn(noise, 0, take.noise);
    canvas.convertTo(wide, CV_16SC3);
    wide += noise;
    wide.convertTo(canvas, CV_8UC3);
  }
  if (take.jpeg > 0) {
    auto bytes = mg::encode(canvas, ".jpg", take.jpeg);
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

// Separators stand only between the orange triple's numbers. Greedy cover under the recognizer's
// own separator test (similarity 0.7 or more): keep the slash that stands for the most slashes not
// yet stood for. A candidate that some digit would pass that test with is never kept: a digit taken
// for a separator would split its number.
std::vector<tpl::GlyphGrid> choose_separators(const std::vector<tpl::GlyphGrid>& slashes, const std::vector<tpl::GlyphGrid>& digits,
                                              std::size_t count) {
  const std::size_t n = slashes.size();
  std::vector<std::vector<std::size_t>> covers(n);
  for (std::size_t i = 0; i < n; ++i) {
    bool near_digit = std::any_of(digits.begin(), digits.end(), [&](const auto& d) { return tpl::grid_similarity(slashes[i], d) >= 0.7f; });
    if (near_digit) continue;
    for (std::size_t j = 0; j < n; ++j)
      if (tpl::grid_similarity(slashes[i], slashes[j]) >= 0.7f) covers[i].push_back(j);
  }
  // Once every slash is stood for, the rest of the count goes to the slashes that stand for the most
  // (a second grid for the commonest shapes).
  std::vector<bool> covered(n, false), used(n, false);
  std::vector<tpl::GlyphGrid> kept;
  while (kept.size() < count) {
    std::size_t best = n, gain = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (used[i]) continue;
      std::size_t g = 0;
      for (auto j : covers[i]) g += !covered[j];
      g = g * (n + 1) + covers[i].size();
      if (g > gain) gain = g, best = i;
    }
    if (best == n) break;
    used[best] = true;
    for (auto j : covers[best]) covered[j] = true;
    kept.push_back(slashes[best]);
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
  // Each colour at the sizes the screens draw it in over the supported resolutions (720p to 4K,
  // 16:10, 21:9): white values and the squads counter, the orange triple (always a pixel heavier),
  // the large yellow placement.
  const Style styles[] = {
      {cv::Scalar(235, 235, 235), img::BinarizeRule::Brightness, {14, 16, 17, 21, 23, 24, 26, 27, 28, 29, 32, 35, 42, 48, 52}, false},
      {cv::Scalar(0, 120, 255), img::BinarizeRule::Orange, {16, 18, 24, 27, 30, 32, 36, 48, 54}, true},
      {cv::Scalar(60, 215, 250), img::BinarizeRule::Yellow, {29, 44, 49, 59, 88}, false}};
  // Backgrounds from the middle of the summary screen, block offsets, noise and JPEG as captured;
  // the held-out takes check the kept grids on captures they were not chosen from.
  const cv::Scalar mid(39, 28, 22), panel(52, 40, 34), dark(30, 22, 18);
  const Take takes[] = {{0, 0, mid, 0, 0},         {5.3, 3, dark, 2, 60},  {10.6, 9, panel, 4, 60},
                        {13.85, 6, mid, 3, 45},    {2.2, 13, panel, 2, 0}, {8.5, 5, mid, 4, 60}};
  const Take held_out[] = {{3.45, 11, panel, 0, 0}, {7.7, 1, mid, 4, 60}, {14.1, 14, dark, 2, 60}};
  std::map<std::string, std::vector<tpl::GlyphGrid>> grids, checks, orange, orange_checks;
  std::map<std::string, std::vector<std::string>> labels, check_labels;
  std::uint64_t seed = 1;
  for (const auto& [ch, count] : counts)
    for (const auto& style : styles)
      for (int size : style.sizes)
        for (int weight : {style.heavy ? mg::heavy_weight(size) : 0})
          for (double blur : {0.0, 0.6}) {
            std::string label = "w" + std::to_string(weight) + "s" + std::to_string(size) + (blur > 0 ? "b" : "") + "r" +
                                std::to_string(int(style.rule));
            for (const auto& take : takes)
              if (auto g = render(ch, weight, size, blur, style, take, ++seed)) {
                grids[ch].push_back(*g);
                labels[ch].push_back(label + (take.jpeg ? "j" : ""));
                if (style.rule == img::BinarizeRule::Orange) orange[ch].push_back(*g);
              }
            for (const auto& take : held_out)
              if (auto g = render(ch, weight, size, blur, style, take, ++seed)) {
                checks[ch].push_back(*g);
                check_labels[ch].push_back(label + (take.jpeg ? "j" : ""));
                if (style.rule == img::BinarizeRule::Orange) orange_checks[ch].push_back(*g);
              }
          }

  std::map<std::string, std::vector<tpl::GlyphGrid>> kept;
  std::vector<tpl::GlyphGrid> orange_digits;
  for (const auto& [ch, all] : orange)
    if (ch != "/") orange_digits.insert(orange_digits.end(), all.begin(), all.end());
  kept["/"] = choose_separators(orange["/"], orange_digits, counts.at("/"));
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

  // Self-check: how the kept digits classify the variants they were chosen from, and the held-out
  // captures.
  tpl::DigitClasses classes;
  for (const auto& [ch, g] : kept)
    if (ch != "/") classes[ch] = g;
  auto check = [&](const std::map<std::string, std::vector<tpl::GlyphGrid>>& set,
                   const std::map<std::string, std::vector<std::string>>& names, const char* what) {
    std::size_t total = 0, right = 0;
    for (const auto& [ch, all] : set) {
      if (ch == "/") continue;
      for (std::size_t k = 0; k < all.size(); ++k) {
        tpl::Glyph glyph{std::vector<std::uint8_t>(all[k].begin(), all[k].end()), tpl::kGridCols, tpl::kGridRows};
        auto c = tpl::classify_glyph(classes, glyph);
        ++total;
        right += c && c->first == ch;
        if (std::getenv("VARO_GEN_VERBOSE") && !(c && c->first == ch))
          std::fprintf(stderr, "%s: missed %s %s → %s\n", what, ch.c_str(), names.at(ch)[k].c_str(), c ? c->first.c_str() : "-");
      }
    }
    std::fprintf(stderr, "HUD-font %s classified right: %zu of %zu\n", what, right, total);
  };
  check(grids, labels, "variants");
  check(checks, check_labels, "held-out captures");
  auto separator = [&](const tpl::GlyphGrid& g) {
    return std::any_of(kept["/"].begin(), kept["/"].end(), [&](const auto& s) { return tpl::grid_similarity(g, s) >= 0.7f; });
  };
  std::size_t slashes = 0, digits_as_slash = 0, orange_digit_count = 0;
  for (const auto& g : orange_checks["/"]) slashes += separator(g);
  for (const auto& [ch, all] : orange_checks)
    if (ch != "/")
      for (const auto& g : all) digits_as_slash += separator(g), ++orange_digit_count;
  std::fprintf(stderr, "held-out orange separators recognised: %zu of %zu; digits taken for one: %zu of %zu\n", slashes,
               orange_checks["/"].size(), digits_as_slash, orange_digit_count);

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
