#include "matches/legend.hpp"

#include <webp/decode.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>

#include "matches/vision.hpp"

namespace varo::matches::legend {

namespace {

constexpr int kSide = 220;

double lanczos3(double x) {
  x = std::abs(x);
  if (x < 1e-12) return 1.0;
  if (x >= 3.0) return 0.0;
  const double pi = 3.14159265358979323846;
  return 3.0 * std::sin(pi * x) * std::sin(pi * x / 3.0) / (pi * pi * x * x);
}

// One axis: weights of every destination position over the source positions.
struct Taps {
  int first;
  std::vector<double> w;
};

std::vector<Taps> taps(int src, int dst) {
  double scale = double(src) / dst, filter = std::max(scale, 1.0), support = 3.0 * filter;
  std::vector<Taps> out(dst);
  for (int i = 0; i < dst; ++i) {
    double centre = (i + 0.5) * scale;
    int lo = std::max(0, int(std::floor(centre - support))), hi = std::min(src, int(std::ceil(centre + support)));
    Taps t{lo, {}};
    double sum = 0;
    for (int j = lo; j < hi; ++j) {
      double w = lanczos3((j + 0.5 - centre) / filter);
      t.w.push_back(w);
      sum += w;
    }
    if (sum != 0)
      for (auto& w : t.w) w /= sum;
    out[i] = std::move(t);
  }
  return out;
}

using vision::Features;

// None where the features cannot be taken: the picture is then compared with no portrait.
std::optional<Features> sift(const std::vector<std::uint8_t>& rgba) {
  auto f = vision::sift(rgba.data(), kSide);
  return f ? std::move(*f) : std::nullopt;
}

std::int64_t round_half_away(double v) { return std::llround(v); }

float squared(const std::array<float, 128>& a, const std::array<float, 128>& b) {
  float s = 0;
  for (int k = 0; k < 128; ++k) {
    float d = a[k] - b[k];
    s += d * d;
  }
  return s;
}

// The consensus draw: a multiply-with-carry generator restarted at 42 for every reference.
struct Draw {
  std::uint64_t s = 42;
  std::size_t next(std::size_t n) {
    s = (s & 0xFFFFFFFFull) * 4164903690ull + (s >> 32);
    return std::size_t((s & 0xFFFFFFFFull) % n);
  }
};

std::uint32_t count_inliers(const Similarity& t, std::span<const std::pair<double, double>> from,
                            std::span<const std::pair<double, double>> to, std::vector<std::size_t>* which = nullptr) {
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < from.size(); ++i) {
    auto [x, y] = from[i];
    double px = t.a * x - t.b * y + t.tx, py = t.b * x + t.a * y + t.ty;
    double dx = px - to[i].first, dy = py - to[i].second;
    if (std::sqrt(dx * dx + dy * dy) <= 5.0) {
      ++n;
      if (which) which->push_back(i);
    }
  }
  return n;
}

struct Candidate {
  std::string name;
  double score;
  std::uint32_t inliers;
};

std::optional<Candidate> match_reference(const LegendReference& ref, const Features& square,
                                         const std::vector<std::uint8_t>& square_rgb) {
  // Ratio test, reference descriptor to square descriptors.
  std::vector<std::pair<double, double>> from, to;
  for (std::size_t r = 0; r < ref.descriptors.size(); ++r) {
    float best = std::numeric_limits<float>::infinity(), second = best;
    std::size_t at = 0;
    for (std::size_t s = 0; s < square.descriptors.size(); ++s) {
      float d = squared(ref.descriptors[r], square.descriptors[s]);
      if (d < best) {
        second = best;
        best = d;
        at = s;
      } else if (d < second) {
        second = d;
      }
    }
    if (best < 0.64f * second) {
      from.push_back(ref.keypoints[r]);
      to.push_back(square.points[at]);
    }
  }
  if (from.size() < 3) return std::nullopt;

  Draw draw;
  std::vector<std::size_t> best_set;
  std::uint32_t best_count = 0;
  for (int iter = 0; iter < 500; ++iter) {
    std::size_t i = draw.next(from.size()), j = draw.next(from.size());
    if (i == j) continue;
    std::pair<double, double> f2[] = {from[i], from[j]}, t2[] = {to[i], to[j]};
    auto t = estimate_similarity(f2, t2);
    if (!t) continue;
    double det = t->a * t->a + t->b * t->b;
    if (det < 0.36 || det > 2.56) continue;
    std::vector<std::size_t> set;
    std::uint32_t n = count_inliers(*t, from, to, &set);
    if (n > best_count) {
      best_count = n;
      best_set = std::move(set);
    }
  }
  if (best_set.empty() || best_set.size() < 12) return std::nullopt;
  std::vector<std::pair<double, double>> fi, ti;
  for (auto k : best_set) {
    fi.push_back(from[k]);
    ti.push_back(to[k]);
  }
  auto t = estimate_similarity(fi, ti);
  if (!t) return std::nullopt;
  std::uint32_t inliers = count_inliers(*t, from, to);
  double det = t->a * t->a + t->b * t->b;
  if (!scale_acceptable(*t) || inliers < 12 || std::abs(det) < 1e-6) return std::nullopt;

  // Warp the reference onto the square and compare colours where it is opaque.
  std::uint32_t covered = 0;
  double ab = 0, aa = 0, bb = 0;
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      double xs = (t->a * (x - t->tx) + t->b * (y - t->ty)) / det, ys = (t->a * (y - t->ty) - t->b * (x - t->tx)) / det;
      if (xs < 0 || ys < 0 || xs >= kSide - 1 || ys >= kSide - 1) continue;
      int x0 = int(std::floor(xs)), y0 = int(std::floor(ys));
      double fx = xs - x0, fy = ys - y0;
      std::uint8_t px[4];
      for (int c = 0; c < 4; ++c) {
        auto at = [&](int xx, int yy) { return double(ref.pixels[(std::size_t(yy) * kSide + xx) * 4 + c]); };
        double v = at(x0, y0) * (1 - fx) * (1 - fy) + at(x0 + 1, y0) * fx * (1 - fy) + at(x0, y0 + 1) * (1 - fx) * fy +
                   at(x0 + 1, y0 + 1) * fx * fy;
        px[c] = static_cast<std::uint8_t>(std::clamp<std::int64_t>(round_half_away(v), 0, 255));
      }
      if (px[3] < 128) continue;
      ++covered;
      for (int c = 0; c < 3; ++c) {
        double a = px[c], b = square_rgb[(std::size_t(y) * kSide + x) * 3 + c];
        ab += a * b;
        aa += a * a;
        bb += b * b;
      }
    }
  if (ref.opaque == 0 || double(covered) / ref.opaque < 0.6) return std::nullopt;
  double denom = std::sqrt(aa * bb);
  if (covered == 0 || denom <= 1e-6) return std::nullopt;
  return Candidate{ref.name, ab / denom, inliers};
}

std::once_flag g_once;
std::vector<LegendReference> g_refs;
std::atomic<bool> g_prepared{false};

}  // namespace

std::vector<std::uint8_t> resize_lanczos3(const std::uint8_t* src, int sw, int sh, int ch, int dw, int dh) {
  if (sw == dw && sh == dh) return std::vector<std::uint8_t>(src, src + std::size_t(sw) * sh * ch);
  auto tx = taps(sw, dw), ty = taps(sh, dh);
  std::vector<double> mid(std::size_t(dw) * sh * ch);
  for (int y = 0; y < sh; ++y)
    for (int x = 0; x < dw; ++x)
      for (int c = 0; c < ch; ++c) {
        double v = 0;
        for (std::size_t k = 0; k < tx[x].w.size(); ++k)
          v += tx[x].w[k] * src[(std::size_t(y) * sw + tx[x].first + k) * ch + c];
        mid[(std::size_t(y) * dw + x) * ch + c] = v;
      }
  std::vector<std::uint8_t> out(std::size_t(dw) * dh * ch);
  for (int y = 0; y < dh; ++y)
    for (int x = 0; x < dw; ++x)
      for (int c = 0; c < ch; ++c) {
        double v = 0;
        for (std::size_t k = 0; k < ty[y].w.size(); ++k) v += ty[y].w[k] * mid[((ty[y].first + k) * dw + x) * ch + c];
        out[(std::size_t(y) * dw + x) * ch + c] =
            static_cast<std::uint8_t>(std::clamp<std::int64_t>(round_half_away(v), 0, 255));
      }
  return out;
}

std::optional<Similarity> estimate_similarity(std::span<const std::pair<double, double>> from,
                                              std::span<const std::pair<double, double>> to) {
  if (from.empty() || from.size() != to.size()) return std::nullopt;
  double sx = 0, sy = 0, dx = 0, dy = 0;
  for (std::size_t i = 0; i < from.size(); ++i) {
    sx += from[i].first;
    sy += from[i].second;
    dx += to[i].first;
    dy += to[i].second;
  }
  double n = double(from.size());
  sx /= n, sy /= n, dx /= n, dy /= n;
  double num_a = 0, num_b = 0, den = 0;
  for (std::size_t i = 0; i < from.size(); ++i) {
    double ux = from[i].first - sx, uy = from[i].second - sy, vx = to[i].first - dx, vy = to[i].second - dy;
    num_a += ux * vx + uy * vy;
    num_b += ux * vy - uy * vx;
    den += ux * ux + uy * uy;
  }
  if (den <= 1e-12) return std::nullopt;
  double a = num_a / den, b = num_b / den;
  return Similarity{a, b, dx - (a * sx - b * sy), dy - (b * sx + a * sy)};
}

bool scale_acceptable(const Similarity& t) {
  double s = std::sqrt(t.a * t.a + t.b * t.b);
  return s >= 0.6 && s <= 1.6;
}

std::vector<LegendReference> prepare_references(std::span<const Portrait> portraits) {
  std::vector<LegendReference> out;
  for (const auto& p : portraits) {
    int w = 0, h = 0;
    std::uint8_t* rgba = WebPDecodeRGBA(p.webp.data(), p.webp.size(), &w, &h);
    if (!rgba) continue;  // "传奇参考图解码失败": the entry is left out
    std::vector<std::uint8_t> pixels;
    if (w > 0 && h > 0 && std::uint64_t(w) * h <= (std::numeric_limits<std::uint32_t>::max() / 4))
      pixels.assign(rgba, rgba + std::size_t(w) * h * 4);
    WebPFree(rgba);
    if (pixels.empty()) continue;  // "传奇参考图像素不完整"
    LegendReference ref;
    ref.name = std::string(p.name);
    ref.pixels = resize_lanczos3(pixels.data(), w, h, 4, kSide, kSide);
    auto f = sift(ref.pixels);
    if (!f) continue;
    ref.keypoints = std::move(f->points);
    ref.descriptors = std::move(f->descriptors);
    for (std::size_t i = 3; i < ref.pixels.size(); i += 4) ref.opaque += ref.pixels[i] >= 128;
    out.push_back(std::move(ref));
  }
  return out;
}

const std::vector<LegendReference>& load_references() {
  std::call_once(g_once, [] {
    g_refs = prepare_references(builtin_portraits());
    g_prepared = true;
  });
  return g_refs;
}

bool references_prepared() { return g_prepared; }

std::optional<image::PixelRect> portrait_square(const image::DecodedImage& img) {
  const auto& c = img.content;
  double cw = c.width, ch = c.height;
  double side = 0.0583 * std::min(cw, ch);
  auto r = [](double v) { return v > 0 ? std::uint64_t(std::llround(v)) : 0; };
  std::uint64_t left = c.x + r(0.0434 * cw), top = c.y + r(0.8972 * ch);
  std::uint64_t right = c.x + r((0.0434 + side / std::max(cw, 1.0)) * cw),
                bottom = c.y + r((0.8972 + side / std::max(ch, 1.0)) * ch);
  if (left >= right || top >= bottom || right > img.width || bottom > img.height) return std::nullopt;
  return image::PixelRect{std::uint32_t(left), std::uint32_t(top), std::uint32_t(right), std::uint32_t(bottom)};
}

std::optional<LegendMatch> identify_legend(const image::DecodedImage& img) { return identify_legend(img, {}); }

std::optional<LegendMatch> identify_legend(const image::DecodedImage& img, const std::vector<LegendReference>& given) {
  auto sq = portrait_square(img);
  if (!sq || img.pixels.size() / 3 < std::uint64_t(img.width) * img.height) return std::nullopt;
  int sw = int(sq->x1 - sq->x0), sh = int(sq->y1 - sq->y0);
  std::vector<std::uint8_t> rgba(std::size_t(sw) * sh * 4, 255);
  for (int y = 0; y < sh; ++y)
    for (int x = 0; x < sw; ++x)
      for (int c = 0; c < 3; ++c)
        rgba[(std::size_t(y) * sw + x) * 4 + c] =
            img.pixels[((std::size_t(sq->y0) + y) * img.width + sq->x0 + x) * 3 + c];
  auto square = resize_lanczos3(rgba.data(), sw, sh, 4, kSide, kSide);
  std::vector<std::uint8_t> rgb(std::size_t(kSide) * kSide * 3);
  for (std::size_t i = 0; i < std::size_t(kSide) * kSide; ++i)
    for (int c = 0; c < 3; ++c) rgb[i * 3 + c] = square[i * 4 + c];
  auto features = sift(square);
  if (!features || features->points.size() < 12) return std::nullopt;
  const auto& refs = given.empty() ? load_references() : given;

  std::vector<Candidate> candidates;
  for (const auto& ref : refs) {
    if (ref.descriptors.empty()) continue;
    if (auto c = match_reference(ref, *features, rgb)) candidates.push_back(std::move(*c));
  }
  if (candidates.empty()) return std::nullopt;
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  double margin = candidates[0].score;
  for (std::size_t k = 1; k < candidates.size(); ++k)
    if (candidates[k].name != candidates[0].name) {
      margin = candidates[0].score - candidates[k].score;
      break;
    }
  const auto& top = candidates[0];
  if (margin >= 0.2 && top.score >= 0.7 && top.inliers >= 12)
    return LegendMatch{top.name, top.score, margin, top.inliers};
  return std::nullopt;
}

}  // namespace varo::matches::legend
