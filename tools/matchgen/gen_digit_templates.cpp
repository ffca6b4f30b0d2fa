// Writes the digit template document: "0" … "9" and "/" drawn in the HUD font and its weight
// variants at the sizes the HUD shows, sharp and blurred, white, orange and yellow, cut out under
// the recognizer's own pixel rules and normalised as it normalises glyphs; beside them, the glyphs
// of whole generated summary screens, cut from each value's box as the recognizer cuts them. From
// all of these the grids are chosen together, in the counts the recognizer's document has, for
// how many glyphs they read right under the recognizer's own rule without reading any as another
// digit; the separators are chosen so that every slash passes the separator test and no digit does.
//   gen-digit-templates OUT.json
#include <algorithm>
#include <array>
#include <bitset>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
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

constexpr int kCells = tpl::kGridRows * tpl::kGridCols;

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

std::optional<tpl::GlyphGrid> render(const std::string& ch, int bold, int size, double blur, const Style& style,
                                     const Take& take, std::uint64_t seed) {
  cv::Mat canvas(size * 3, size * 3, CV_8UC3, take.background);
  const int whole = int(take.dx);
  mg::draw_text(canvas, mg::digit_font_path(0), ch, cv::Point(size + whole, size * 2 + take.dy), size, style.colour, 0,
                bold, take.dx - whole);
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
std::vector<tpl::GlyphGrid> choose_separators(const std::vector<tpl::GlyphGrid>& slashes,
                                              const std::vector<tpl::GlyphGrid>& digits, std::size_t count) {
  const std::size_t n = slashes.size();
  std::vector<std::vector<std::size_t>> covers(n);
  for (std::size_t i = 0; i < n; ++i) {
    bool near_digit = std::any_of(digits.begin(), digits.end(),
                                  [&](const auto& d) { return tpl::grid_similarity(slashes[i], d) >= 0.7f; });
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

// Digits: grids are added one at a time, each time the one (within its digit's count) that most
// raises how many glyphs of the pool classify right under the recognizer's own rule (best ≥ 0.75
// and 0.1 ahead of any other digit), a glyph taken for another digit counting three times against
// it: a wrong figure is worse than an unread one. The pool holds each distinct grid once with the
// number of captures that gave it; ties go to the grid that raises its digit's scores most. Only
// similarities of 0.65 or more can decide a glyph (accepted needs 0.75, and a rival below 0.65
// cannot come within 0.1 of it), so only those pairs are kept.
struct Pool {
  std::vector<tpl::GlyphGrid> grids;
  std::vector<int> cls;
  std::vector<int> weight;
  std::unordered_map<std::string, std::size_t> index;  // grid cells and class → entry

  void add(const tpl::GlyphGrid& g, int c, int w) {
    std::string key(kCells + 1, '0');
    for (int k = 0; k < kCells; ++k) key[k] = g[k] >= 0.5f ? '1' : '0';
    key.back() = char('0' + c);
    auto [it, fresh] = index.emplace(key, grids.size());
    if (!fresh) return void(weight[it->second] += w);
    grids.push_back(g);
    cls.push_back(c);
    weight.push_back(w);
  }
};

std::vector<std::vector<tpl::GlyphGrid>> choose_digits(const Pool& pool, const std::vector<std::size_t>& counts) {
  const std::size_t n = pool.grids.size();
  std::vector<std::bitset<768>> bits(n);
  std::vector<std::size_t> inked(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (int k = 0; k < 768; ++k) bits[i][k] = pool.grids[i][k] >= 0.5f;
    inked[i] = bits[i].count();
  }
  constexpr float kDecides = 0.65f;
  std::vector<std::vector<std::pair<std::uint32_t, float>>> near(n);
  {
    // Pairs in parallel by rows; each row's list is in ascending order of the other entry.
    std::vector<std::thread> team;
    const unsigned workers = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    for (unsigned w = 0; w < workers; ++w)
      team.emplace_back([&, w] {
        for (std::size_t i = w; i < n; i += workers)
          for (std::size_t j = 0; j < n; ++j) {
            // The intersection over union is at most the smaller ink over the larger.
            if (float(std::min(inked[i], inked[j])) < kDecides * float(std::max(inked[i], inked[j]))) continue;
            std::size_t u = (bits[i] | bits[j]).count();
            float v = u ? float((bits[i] & bits[j]).count()) / float(u) : 0.0f;
            if (v >= kDecides) near[i].emplace_back(std::uint32_t(j), v);
          }
      });
    for (auto& t : team) t.join();
  }
  std::vector<std::array<float, 10>> best(n);
  for (auto& b : best) b.fill(0.0f);
  // +1 read right, −3 read as another digit, 0 left unread.
  auto worth = [&](std::size_t v, const std::array<float, 10>& b) {
    int top = 0;
    for (int k = 1; k < 10; ++k)
      if (b[k] > b[top]) top = k;
    float second = 0;
    for (int k = 0; k < 10; ++k)
      if (k != top) second = std::max(second, b[k]);
    if (b[top] < 0.75f || b[top] - second < 0.1f) return 0;
    return top == pool.cls[v] ? 1 : -3;
  };
  std::vector<std::size_t> chosen, per_class(10, 0);
  std::vector<bool> used(n, false);
  while (true) {
    std::size_t pick = n;
    double pick_gain = 0;
    bool any = false;
    for (std::size_t t = 0; t < n; ++t) {
      int c = pool.cls[t];
      if (used[t] || per_class[c] >= counts[c]) continue;
      long delta = 0;
      double lift = 0;
      for (auto [v, s] : near[t]) {
        if (s <= best[v][c]) continue;
        auto b = best[v];
        b[c] = s;
        delta += long(pool.weight[v]) * (worth(v, b) - worth(v, best[v]));
        if (pool.cls[v] == c) lift += pool.weight[v] * double(s - best[v][c]);
      }
      double gain = double(delta) * 1e6 + lift;
      if (!any || gain > pick_gain) pick_gain = gain, pick = t, any = true;
    }
    if (pick == n) break;
    used[pick] = true;
    ++per_class[pool.cls[pick]];
    chosen.push_back(pick);
    for (auto [v, s] : near[pick]) best[v][pool.cls[pick]] = std::max(best[v][pool.cls[pick]], s);
  }

  // Adding one grid at a time cannot see that a grid which reads no glyph wrong yet will keep
  // another digit's glyphs from being read once that digit has grids of its own (an 8 close to the
  // small heavy orange 0). So each kept grid is then offered every other grid of its digit in
  // exchange, and the exchange is made when the pool as a whole reads better; until no exchange
  // helps.
  const std::size_t slots = chosen.size();
  std::vector<float> at(n * slots, 0.0f);  // similarity of each entry to each kept grid (0 below 0.65)
  for (std::size_t j = 0; j < slots; ++j)
    for (auto [v, s] : near[chosen[j]]) at[v * slots + j] = s;
  std::vector<float> scratch(n, -1.0f);
  auto class_best = [&](std::size_t v, int c, std::size_t skip) {
    float b = 0;
    for (std::size_t j = 0; j < slots; ++j)
      if (j != skip && pool.cls[chosen[j]] == c) b = std::max(b, at[v * slots + j]);
    return b;
  };
  for (int pass = 0; pass < 4; ++pass) {
    bool changed = false;
    for (std::size_t j = 0; j < slots; ++j) {
      const int c = pool.cls[chosen[j]];
      std::size_t swap_in = n;
      long swap_gain = 0;
      for (std::size_t t = 0; t < n; ++t) {
        if (used[t] || pool.cls[t] != c) continue;
        for (auto [v, s] : near[t]) scratch[v] = s;
        long delta = 0;
        auto visit = [&](std::size_t v, float in) {
          float now = best[v][c], after = std::max(class_best(v, c, j), in);
          if (after == now) return;
          auto b = best[v];
          b[c] = after;
          delta += long(pool.weight[v]) * (worth(v, b) - worth(v, best[v]));
        };
        for (auto [v, s] : near[t]) visit(v, s);
        for (auto [v, s] : near[chosen[j]])
          if (scratch[v] < 0) visit(v, 0.0f);
        for (auto [v, s] : near[t]) scratch[v] = -1.0f;
        if (delta > swap_gain) swap_gain = delta, swap_in = t;
      }
      if (swap_in == n) continue;
      changed = true;
      const std::size_t out = chosen[j];
      used[out] = false;
      used[swap_in] = true;
      for (auto [v, s] : near[out]) at[v * slots + j] = 0.0f;
      for (auto [v, s] : near[swap_in]) at[v * slots + j] = s;
      chosen[j] = swap_in;
      for (auto [v, s] : near[out]) best[v][c] = class_best(v, c, slots);
      for (auto [v, s] : near[swap_in]) best[v][c] = class_best(v, c, slots);
    }
    if (!changed) break;
  }
  std::vector<std::vector<tpl::GlyphGrid>> kept(10);
  for (auto t : chosen) kept[pool.cls[t]].push_back(pool.grids[t]);
  return kept;
}

// Glyphs cut from whole generated summary screens, as the recognizer cuts them: each value's box
// under its pixel rule, split with the value's gap; kept only when the split gives exactly the
// characters drawn (digits and slashes; for the survival time, the glyphs that pass the screen
// are its digits). Sizes, bars, noise, blur and encoding vary as captures do.
struct Cut {
  tpl::GlyphGrid grid;
  char ch;
  bool orange;
  int size;  // index of the picture size
  bool jpeg;
};

img::DecodedImage decoded(const cv::Mat& bgr, int jpeg) {
  if (jpeg > 0) {
    auto d = img::decode_image(mg::encode(bgr, ".jpg", jpeg));
    if (d) return std::move(*d);
  }
  img::DecodedImage d;
  d.width = bgr.cols;
  d.height = bgr.rows;
  d.pixels.reserve(std::size_t(bgr.cols) * bgr.rows * 3);
  for (int y = 0; y < bgr.rows; ++y)
    for (int x = 0; x < bgr.cols; ++x) {
      auto p = bgr.at<cv::Vec3b>(y, x);
      d.pixels.insert(d.pixels.end(), {p[2], p[1], p[0]});
    }
  d.content = {0, 0, d.width, d.height};
  return d;
}

std::vector<Cut> cut_screen(std::uint64_t seed, int index) {
  static const char* const sizes[] = {"720p", "1080p", "1440p", "16:10", "21:9", "4k"};
  std::mt19937_64 rng(seed);
  mg::Summary s = mg::random_summary(rng);
  auto pick = [&](int n) { return int(rng() % std::uint64_t(n)); };
  const int size = index % 6;
  mg::Variant v = mg::variant_for(sizes[size], pick(2) == 1);
  v.noise = std::vector<double>{0, 2, 4}[pick(3)];
  v.blur = pick(7) == 0 ? 0.6 : 0;
  const int jpeg = pick(2) ? 60 : 0;
  // The screen's noise is drawn from OpenCV's per-thread generator: seeded here, so that the
  // document does not depend on which thread drew which screen.
  cv::theRNG().state = seed;
  cv::Mat screen = mg::render_summary(s, v, rng());
  img::DecodedImage d = decoded(screen, jpeg);
  std::vector<Cut> out;
  for (const auto& vb : mg::value_boxes(s, v)) {
    const auto rule = vb.ink == mg::Ink::Orange   ? img::BinarizeRule::Orange
                      : vb.ink == mg::Ink::Yellow ? img::BinarizeRule::Yellow
                                                  : img::BinarizeRule::Brightness;
    const bool clock = vb.text.find(':') != std::string::npos;
    img::PixelRect r{std::uint32_t(vb.box.x), std::uint32_t(vb.box.y), std::uint32_t(vb.box.x + vb.box.width),
                     std::uint32_t(vb.box.y + vb.box.height)};
    auto glyphs = tpl::split_glyphs(img::binarize(d, r, rule), clock ? 1 : 2);
    std::string chars;
    for (char c : vb.text)
      if (c != ':') chars += c;
    if (clock || vb.ink == mg::Ink::Yellow) {
      const std::uint32_t M = tpl::tallest(glyphs);
      std::erase_if(glyphs, [M](const tpl::Glyph& g) { return !tpl::passes_screen(g, M); });
    }
    if (glyphs.size() != chars.size()) continue;
    for (std::size_t k = 0; k < glyphs.size(); ++k)
      if (auto g = tpl::normalize_glyph(glyphs[k]))
        out.push_back({*g, chars[k], vb.ink == mg::Ink::Orange, size, jpeg > 0});
  }
  return out;
}

// Screens `first` … `first + count - 1`, drawn on several threads, returned in screen order.
std::vector<Cut> cut_screens(std::uint64_t first, int count) {
  std::vector<std::vector<Cut>> per(count);
  std::vector<std::thread> team;
  const int workers = int(std::max(1u, std::min(6u, std::thread::hardware_concurrency())));
  for (int w = 0; w < workers; ++w)
    team.emplace_back([&, w] {
      for (int i = w; i < count; i += workers) per[i] = cut_screen(first + std::uint64_t(i) * 7919, i);
    });
  for (auto& t : team) t.join();
  std::vector<Cut> all;
  for (auto& p : per) all.insert(all.end(), p.begin(), p.end());
  return all;
}

void write_grid(std::ofstream& out, const tpl::GlyphGrid& g, bool last) {
  out << "      [\n";
  for (int r = 0; r < tpl::kGridRows; ++r) {
    out << "        [";
    for (int c = 0; c < tpl::kGridCols; ++c)
      out << (c ? ", " : "") << (g[r * tpl::kGridCols + c] >= 0.5f ? "1.0" : "0.0");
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
      {cv::Scalar(235, 235, 235),
       img::BinarizeRule::Brightness,
       {14, 16, 17, 21, 23, 24, 26, 27, 28, 29, 32, 35, 42, 48, 52},
       false},
      {cv::Scalar(0, 120, 255), img::BinarizeRule::Orange, {16, 18, 24, 27, 30, 32, 36, 48, 54}, true},
      {cv::Scalar(60, 215, 250), img::BinarizeRule::Yellow, {29, 44, 49, 59, 88}, false}};
  // Backgrounds from the middle of the summary screen, block offsets, noise and JPEG as captured;
  // the held-out takes check the kept grids on captures they were not chosen from.
  const cv::Scalar mid(39, 28, 22), panel(52, 40, 34), dark(30, 22, 18);
  const Take takes[] = {{0, 0, mid, 0, 0},      {5.3, 3, dark, 2, 60},  {10.6, 9, panel, 4, 60},
                        {13.85, 6, mid, 3, 45}, {2.2, 13, panel, 2, 0}, {8.5, 5, mid, 4, 60}};
  const Take held_out[] = {{3.45, 11, panel, 0, 0}, {7.7, 1, mid, 4, 60}, {14.1, 14, dark, 2, 60}};
  std::map<std::string, std::vector<tpl::GlyphGrid>> grids, checks, orange, orange_checks;
  std::map<std::string, std::vector<std::string>> labels, check_labels;
  std::uint64_t seed = 1;
  for (const auto& [ch, count] : counts)
    for (const auto& style : styles)
      for (int size : style.sizes)
        for (int weight : {style.heavy ? mg::heavy_weight(size) : 0})
          for (double blur : {0.0, 0.6}) {
            std::string label = "w" + std::to_string(weight) + "s" + std::to_string(size) + (blur > 0 ? "b" : "") +
                                "r" + std::to_string(int(style.rule));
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

  // Glyphs cut from whole screens: a pool to choose from, and screens of their own to check on.
  const int kScreens = 1200, kCheckScreens = 400;
  // How much a glyph of the pool counts: a rendered variant once, a glyph cut from a screen once,
  // an orange one three times, since a triple is read only when all its five to seven glyphs are.
  const int kRenderWeight = 1, kCutWeight = 1, kOrangeWeight = 3;
  const std::vector<Cut> cuts = cut_screens(1, kScreens), cut_checks = cut_screens(5'000'001, kCheckScreens);

  std::map<std::string, std::vector<tpl::GlyphGrid>> kept;
  std::vector<tpl::GlyphGrid> orange_digits, slashes_seen;
  for (const auto& [ch, all] : orange)
    if (ch != "/") orange_digits.insert(orange_digits.end(), all.begin(), all.end());
  slashes_seen = orange["/"];
  for (const auto& c : cuts) {
    if (c.ch == '/') slashes_seen.push_back(c.grid);
    else if (c.orange) orange_digits.push_back(c.grid);
  }
  kept["/"] = choose_separators(slashes_seen, orange_digits, counts.at("/"));
  Pool pool;
  std::vector<std::size_t> quota(10);
  for (int d = 0; d < 10; ++d) {
    std::string key(1, char('0' + d));
    quota[d] = counts.at(key);
    for (const auto& g : grids[key]) pool.add(g, d, kRenderWeight);
  }
  for (const auto& c : cuts)
    if (c.ch != '/') pool.add(c.grid, c.ch - '0', c.orange ? kOrangeWeight : kCutWeight);
  std::fprintf(stderr, "choosing from %zu distinct grids (%zu cut from %d screens)\n", pool.grids.size(), cuts.size(),
               kScreens);
  auto chosen = choose_digits(pool, quota);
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
          std::fprintf(stderr, "%s: missed %s %s → %s\n", what, ch.c_str(), names.at(ch)[k].c_str(),
                       c ? c->first.c_str() : "-");
      }
    }
    std::fprintf(stderr, "HUD-font %s classified right: %zu of %zu\n", what, right, total);
  };
  check(grids, labels, "variants");
  check(checks, check_labels, "held-out captures");
  auto separator = [&](const tpl::GlyphGrid& g) {
    return std::any_of(kept["/"].begin(), kept["/"].end(),
                       [&](const auto& s) { return tpl::grid_similarity(g, s) >= 0.7f; });
  };
  std::size_t slashes = 0, digits_as_slash = 0, orange_digit_count = 0;
  for (const auto& g : orange_checks["/"]) slashes += separator(g);
  for (const auto& [ch, all] : orange_checks)
    if (ch != "/")
      for (const auto& g : all) digits_as_slash += separator(g), ++orange_digit_count;
  std::fprintf(stderr, "held-out orange separators recognised: %zu of %zu; digits taken for one: %zu of %zu\n", slashes,
               orange_checks["/"].size(), digits_as_slash, orange_digit_count);

  for (const auto* set : {&cuts, &cut_checks}) {
    std::size_t right = 0, wrong = 0, total = 0, slash_right = 0, slash_total = 0, taken_for_slash = 0,
                orange_total = 0;
    for (const auto& c : *set) {
      if (c.ch == '/') {
        ++slash_total;
        slash_right += separator(c.grid);
        continue;
      }
      tpl::Glyph glyph{std::vector<std::uint8_t>(c.grid.begin(), c.grid.end()), tpl::kGridCols, tpl::kGridRows};
      auto got = tpl::classify_glyph(classes, glyph);
      if (std::getenv("VARO_GEN_VERBOSE") && !(got && got->first[0] == c.ch))
        std::fprintf(stderr, "%s cut: %c size %d %s %s → %s\n", set == &cuts ? "chosen-from" : "held-out", c.ch, c.size,
                     c.orange ? "orange" : "", c.jpeg ? "jpeg" : "png", got ? got->first.c_str() : "-");
      ++total;
      right += got && got->first[0] == c.ch;
      wrong += got && got->first[0] != c.ch;
      if (c.orange) ++orange_total, taken_for_slash += separator(c.grid);
    }
    std::fprintf(
        stderr,
        "glyphs cut from %s screens: digits right %zu, wrong %zu of %zu; slashes %zu of %zu; orange digits taken for one %zu of %zu\n",
        set == &cuts ? "the chosen-from" : "held-out", right, wrong, total, slash_right, slash_total, taken_for_slash,
        orange_total);
  }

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
  for (const auto& [ch, g] : kept)
    std::fprintf(stderr, "%s: %zu of %zu variants kept\n", ch.c_str(), g.size(), grids[ch].size());
  return 0;
}
