#include "matches/templates.hpp"

#include "core/error_detail.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

namespace varo::matches::templates {

namespace {

using Json = nlohmann::json;

std::string corrupt(std::string_view why) { return "数字模板库损坏：" + std::string(why); }

// A grid exactly as written: rows of numbers, sizes unchecked.
using RawGrid = std::vector<std::vector<float>>;
using RawClasses = std::vector<std::pair<std::string, std::vector<RawGrid>>>;

Result<RawClasses> read_classes(const Json& value, std::string_view member) {
  if (!value.is_object()) return fail(corrupt(std::string(member) + " 应为对象"));
  RawClasses out;
  for (const auto& [key, grids] : value.items()) {
    if (!grids.is_array()) return fail(corrupt(std::string(member) + "." + key + " 应为数组"));
    std::vector<RawGrid> list;
    for (const auto& grid : grids) {
      if (!grid.is_array()) return fail(corrupt(std::string(member) + "." + key + " 的模板应为数组"));
      RawGrid rows;
      for (const auto& row : grid) {
        if (!row.is_array()) return fail(corrupt(std::string(member) + "." + key + " 的模板行应为数组"));
        std::vector<float> cells;
        cells.reserve(row.size());
        for (const auto& cell : row) {
          if (!cell.is_number()) return fail(corrupt(std::string(member) + "." + key + " 含有非数值单元"));
          cells.push_back(cell.get<float>());
        }
        rows.push_back(std::move(cells));
      }
      list.push_back(std::move(rows));
    }
    out.emplace_back(key, std::move(list));
  }
  return out;
}

// ⌊r·h/32⌋ … exclusive end of output cell r, at least one source pixel wide.
std::pair<std::uint32_t, std::uint32_t> block(std::uint32_t i, std::uint32_t size, std::uint32_t cells) {
  std::uint64_t a = std::uint64_t(i) * size / cells;
  std::uint64_t b = std::uint64_t(i + 1) * size / cells;
  std::uint64_t end = std::min<std::uint64_t>(size, std::max(b, a + 1));
  return {static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(end)};
}

struct ClassScore {
  const std::string* key;
  float score;
};

std::vector<ClassScore> ranked_scores(const DigitClasses& classes, const GlyphGrid& grid) {
  std::vector<ClassScore> scores;
  scores.reserve(classes.size());
  for (const auto& [key, variants] : classes) {
    float best = 0;
    for (const auto& v : variants) best = std::max(best, grid_similarity(grid, v));
    scores.push_back({&key, best});
  }
  std::stable_sort(scores.begin(), scores.end(), [](const ClassScore& a, const ClassScore& b) {
    return std::strong_order(a.score, b.score) == std::strong_ordering::greater;
  });
  return scores;
}

}  // namespace

std::size_t DigitTemplates::digit_grid_count() const {
  std::size_t n = 0;
  for (const auto& [key, grids] : digits) n += grids.size();
  return n;
}

Result<DigitTemplates> parse_templates(std::string_view document) {
  // The reader keeps the last of two equal keys; a template document with one is damaged.
  std::vector<std::set<std::string>> open;
  std::string repeated;
  Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) open.emplace_back();
    else if (event == Json::parse_event_t::object_end && !open.empty()) open.pop_back();
    else if (event == Json::parse_event_t::key && !open.empty() && repeated.empty()) {
      const auto& k = parsed.get_ref<const std::string&>();
      if (!open.back().insert(k).second) repeated = k;
    }
    return true;
  };
  Json doc;
  try {
    doc = Json::parse(document.begin(), document.end(), watch);
  } catch (const Json::exception& e) {
    return fail(text::with_detail(corrupt("不是有效的 JSON"), e.what()));
  }
  if (!repeated.empty()) return fail(corrupt("键 \"" + repeated + "\" 重复出现"));
  if (!doc.is_object()) return fail(corrupt("顶层应为对象"));
  auto t = doc.find("templates");
  if (t == doc.end()) return fail(corrupt("缺少 templates"));
  RawClasses digits = VARO_TRY(read_classes(*t, "templates"));
  RawClasses punctuation;
  if (auto p = doc.find("punctuation"); p != doc.end()) punctuation = VARO_TRY(read_classes(*p, "punctuation"));

  DigitTemplates out;
  for (auto& [key, grids] : digits) {
    if (key.size() != 1 || key[0] < '0' || key[0] > '9') return fail("数字模板包含非法键");
    std::vector<GlyphGrid> flat;
    for (const auto& rows : grids) {
      if (rows.size() != kGridRows) return fail("数字 " + key + " 的模板尺寸不符");
      GlyphGrid g{};
      for (int r = 0; r < kGridRows; ++r) {
        if (rows[r].size() != kGridCols) return fail("数字 " + key + " 的模板尺寸不符");
        std::copy(rows[r].begin(), rows[r].end(), g.begin() + r * kGridCols);
      }
      flat.push_back(g);
    }
    out.digits[key] = std::move(flat);
  }
  for (char c = '0'; c <= '9'; ++c)
    if (!out.digits.contains(std::string(1, c))) return fail("数字模板未覆盖 0–9");
  for (auto& [key, grids] : punctuation) {
    if (key != "/") continue;
    for (const auto& rows : grids) {
      std::vector<float> flat;
      for (const auto& row : rows) flat.insert(flat.end(), row.begin(), row.end());
      out.separators.push_back(std::move(flat));
    }
  }
  return out;
}

Result<DigitTemplates> load_templates() { return parse_templates(builtin_document()); }

const Result<DigitTemplates>& shared_templates() {
  static const Result<DigitTemplates> loaded = load_templates();
  return loaded;
}

std::vector<Glyph> split_glyphs(const image::BinaryMask& mask, int gap) {
  std::vector<Glyph> glyphs;
  const std::uint32_t W = mask.width, H = mask.height;
  if (mask.pixels.size() < std::uint64_t(W) * H) return glyphs;
  auto at = [&](std::uint32_t x, std::uint32_t y) { return mask.pixels[std::size_t(y) * W + x]; };
  std::vector<bool> inked(W + 1, false);
  for (std::uint32_t x = 0; x < W; ++x)
    for (std::uint32_t y = 0; y < H && !inked[x]; ++y) inked[x] = at(x, y) != 0;

  auto cut = [&](std::uint32_t s, std::uint32_t e) {
    if (e - s < 2) return;
    std::optional<std::uint32_t> first, last;
    for (std::uint32_t y = 0; y < H; ++y)
      for (std::uint32_t x = s; x < e; ++x)
        if (at(x, y) == 1) {
          if (!first) first = y;
          last = y;
          break;
        }
    if (!first) return;
    Glyph g;
    g.left = s;
    g.width = e - s;
    g.height = *last - *first + 1;
    g.pixels.reserve(std::size_t(g.width) * g.height);
    for (std::uint32_t y = *first; y <= *last; ++y)
      for (std::uint32_t x = s; x < e; ++x) g.pixels.push_back(at(x, y));
    glyphs.push_back(std::move(g));
  };

  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t start = kNone;
  for (std::uint32_t x = 0; x <= W; ++x) {
    if (x < W && inked[x]) {
      if (start == kNone) start = x;
      continue;
    }
    if (start == kNone) continue;
    if (x == W) {
      cut(start, W);
      break;
    }
    // A blank column inside a run: gap 2 bridges one when the next column is inked again.
    if (gap >= 2 && x > 0 && inked[x - 1] && x + 1 < W && inked[x + 1]) continue;
    if (gap >= 2 && x > 0 && inked[x - 1] && x + 1 == W) {
      cut(start, W);  // a bridged blank last column stays inside the run
      break;
    }
    cut(start, x);
    start = kNone;
  }

  std::uint32_t M = tallest(glyphs);
  std::erase_if(glyphs, [M](const Glyph& g) { return g.height < 2 && float(g.height) < 0.55f * float(M); });
  return glyphs;
}

std::uint32_t tallest(const std::vector<Glyph>& glyphs) {
  std::uint32_t M = 0;
  for (const auto& g : glyphs) M = std::max(M, g.height);
  return M;
}

std::optional<InkBox> ink_box(const Glyph& g) {
  if (g.pixels.size() < std::uint64_t(g.width) * g.height) return std::nullopt;
  std::optional<InkBox> box;
  for (std::uint32_t y = 0; y < g.height; ++y)
    for (std::uint32_t x = 0; x < g.width; ++x) {
      if (g.pixels[std::size_t(y) * g.width + x] != 1) continue;
      if (!box) box = InkBox{y, y + 1, x, x + 1};
      box->top = std::min(box->top, y);
      box->bottom = std::max(box->bottom, y + 1);
      box->left = std::min(box->left, x);
      box->right = std::max(box->right, x + 1);
    }
  return box;
}

std::uint64_t ink(const Glyph& g) {
  std::uint64_t n = 0;
  for (auto p : g.pixels) n += p;
  return n;
}

bool looks_like_stroke(const Glyph& g) {
  auto box = ink_box(g);
  if (!box) return true;
  std::uint64_t h = box->bottom - box->top, w = box->right - box->left, total = ink(g);
  if (4 * w > h) return false;
  std::uint64_t upper = 0;
  for (std::uint32_t y = box->top; y < box->top + h / 2; ++y)
    for (std::uint32_t x = box->left; x < box->right; ++x) upper += g.pixels[std::size_t(y) * g.width + x];
  return (h >= 5 * w && 3 * total <= 2 * h) || 2 * total <= w * h || 5 * upper <= total;
}

bool passes_screen(const Glyph& g, std::uint32_t M) {
  auto box = ink_box(g);
  if (!box) return false;
  std::uint64_t h = box->bottom - box->top, w = box->right - box->left, total = ink(g);
  if (h == 0 || w == 0) return false;
  if (100 * h < 55 * std::uint64_t(M)) return false;
  if (w <= std::max<std::uint64_t>(2, h / 12)) return false;
  if (looks_like_stroke(g)) return false;
  if (!(w >= 5 || 100 * total >= 45 * h * w)) return false;
  return 100 * total >= 22 * h * w;
}

std::optional<GlyphGrid> normalize_glyph(const Glyph& g) {
  auto box = ink_box(g);
  if (!box) return std::nullopt;
  std::uint32_t h = box->bottom - box->top, w = box->right - box->left;
  GlyphGrid grid{};
  for (std::uint32_t r = 0; r < kGridRows; ++r) {
    auto [ra, rb] = block(r, h, kGridRows);
    for (std::uint32_t c = 0; c < kGridCols; ++c) {
      auto [ca, cb] = block(c, w, kGridCols);
      std::uint64_t sum = 0, count = 0;
      for (std::uint32_t y = box->top + ra; y < box->top + rb; ++y)
        for (std::uint32_t x = box->left + ca; x < box->left + cb; ++x) {
          sum += g.pixels[std::size_t(y) * g.width + x];
          ++count;
        }
      grid[r * kGridCols + c] = 2 * sum >= count ? 1.0f : 0.0f;
    }
  }
  return grid;
}

float grid_similarity(const float* a, std::size_t a_len, const float* b, std::size_t b_len) {
  std::size_t n = std::min(a_len, b_len);
  std::uint32_t uni = 0, inter = 0;
  for (std::size_t i = 0; i < n; ++i) {
    bool x = a[i] >= 0.5f, y = b[i] >= 0.5f;
    uni += x || y;
    inter += x && y;
  }
  return uni == 0 ? 0.0f : float(inter) / float(uni);
}

std::optional<std::pair<std::string, float>> classify_glyph(const DigitClasses& classes, const Glyph& glyph) {
  auto grid = normalize_glyph(glyph);
  if (!grid) return std::nullopt;
  auto scores = ranked_scores(classes, *grid);
  if (scores.empty()) return std::nullopt;
  float best = scores[0].score, second = scores.size() > 1 ? scores[1].score : 0.0f;
  if (best >= 0.75f && best - second >= 0.1f) return std::pair{*scores[0].key, best};
  return std::nullopt;
}

std::optional<DigitReading> read_digits(const DigitClasses& classes, const image::BinaryMask& mask, int gap,
                                        bool separator_mode) {
  auto glyphs = split_glyphs(mask, gap);
  std::uint32_t M = tallest(glyphs);
  DigitReading reading;
  std::size_t dropped = 0;
  for (const auto& g : glyphs) {
    bool screened = passes_screen(g, M);
    if (separator_mode && !screened) {
      ++dropped;
      continue;
    }
    if (auto c = classify_glyph(classes, g)) {
      reading.text += c->first;
      reading.lowest = std::min(reading.lowest, c->second);
    } else if (screened) {
      return std::nullopt;
    } else {
      ++dropped;
    }
  }
  if (reading.text.empty() || reading.text.size() > 8) return std::nullopt;
  if (separator_mode && dropped == 0) return std::nullopt;
  return reading;
}

std::vector<GlyphScore> explain_glyphs(const DigitClasses& classes, const image::BinaryMask& mask) {
  std::vector<GlyphScore> out;
  for (const auto& g : split_glyphs(mask, 2)) {
    auto grid = normalize_glyph(g);
    if (!grid) {
      out.push_back({});
      continue;
    }
    auto scores = ranked_scores(classes, *grid);
    if (scores.empty()) {
      out.push_back({});
      continue;
    }
    float second = scores.size() > 1 ? scores[1].score : 0.0f;
    out.push_back({*scores[0].key, scores[0].score, scores[0].score - second});
  }
  return out;
}

}  // namespace varo::matches::templates
