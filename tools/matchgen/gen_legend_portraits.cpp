// Draws the 28 legend portraits the recognizer compares in-match frames with: each a textured
// badge of bold shapes in colours seeded by the legend's name (no game art), opaque inside a
// rounded outline and transparent around it, saved as lossy WebP with alpha. A badge is drawn
// again from the next seed until it is found, with features to spare, in a 1080p frame's square.
//   gen-legend-portraits OUT_DIR
#include <webp/decode.h>
#include <webp/encode.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <opencv2/imgproc.hpp>

#include "matches/legend.hpp"
#include "matches/legend_names.hpp"
#include "tools/matchgen/screens.hpp"

namespace {

std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

cv::Mat portrait(const std::string& name, int attempt) {
  std::mt19937_64 rng(fnv1a(name) + std::uint64_t(attempt) * 0x9E3779B97F4A7C15ull);
  std::uniform_int_distribution<int> any(0, 255);
  std::uniform_real_distribution<double> u(0, 1);
  int side = 208 + int(rng() % 106);
  cv::Mat bgr(side, side, CV_8UC3);
  // A two-colour diagonal ground.
  cv::Scalar a(any(rng), any(rng), any(rng)), b(any(rng), any(rng), any(rng));
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      double t = double(x + y) / (2.0 * side);
      bgr.at<cv::Vec3b>(y, x) = cv::Vec3b(cv::saturate_cast<uchar>(a[0] * (1 - t) + b[0] * t),
                                          cv::saturate_cast<uchar>(a[1] * (1 - t) + b[1] * t),
                                          cv::saturate_cast<uchar>(a[2] * (1 - t) + b[2] * t));
    }
  // Bold shapes, large enough to keep their corners when the badge is shown 63 pixels wide.
  for (int i = 0; i < 30; ++i) {
    cv::Scalar colour(any(rng), any(rng), any(rng));
    cv::Point c(int(u(rng) * side), int(u(rng) * side));
    int r = int(side * (0.05 + 0.12 * u(rng)));
    switch (rng() % 4) {
      case 0: cv::circle(bgr, c, r, colour, cv::FILLED, cv::LINE_AA); break;
      case 1: cv::rectangle(bgr, cv::Rect(c.x - r, c.y - r / 2, 2 * r, r), colour, cv::FILLED, cv::LINE_AA); break;
      case 2: {
        std::vector<cv::Point> tri{c + cv::Point(0, -r), c + cv::Point(r, r), c + cv::Point(-r, int(r * u(rng)))};
        cv::fillConvexPoly(bgr, tri, colour, cv::LINE_AA);
        break;
      }
      default:
        cv::line(bgr, c, c + cv::Point(int((u(rng) - 0.5) * 2 * r), int((u(rng) - 0.5) * 2 * r)), colour,
                 std::max(6, side / 25), cv::LINE_AA);
    }
  }
  // Opaque inside a rounded square, transparent around it.
  cv::Mat alpha(side, side, CV_8U, cv::Scalar(0));
  int m = side / 14, rr = side / 6;
  cv::rectangle(alpha, cv::Rect(m + rr, m, side - 2 * (m + rr), side - 2 * m), 255, cv::FILLED);
  cv::rectangle(alpha, cv::Rect(m, m + rr, side - 2 * m, side - 2 * (m + rr)), 255, cv::FILLED);
  for (cv::Point c : {cv::Point(m + rr, m + rr), cv::Point(side - m - rr, m + rr), cv::Point(m + rr, side - m - rr),
                      cv::Point(side - m - rr, side - m - rr)})
    cv::circle(alpha, c, rr, 255, cv::FILLED, cv::LINE_AA);
  cv::Mat rgba;
  cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
  std::vector<cv::Mat> ch;
  cv::split(rgba, ch);
  ch[3] = alpha;
  cv::merge(ch, rgba);
  return rgba;
}

// Whether the portrait is found in the legend square of a 1080p in-match frame at 0.9, 1 and 1.1
// times its size, with room to spare over the 12 features the identification needs.
bool recognisable(const cv::Mat& rgba, const std::string& name) {
  std::uint8_t* out = nullptr;
  std::size_t size = WebPEncodeRGBA(rgba.data, rgba.cols, rgba.rows, int(rgba.step), 90, &out);
  std::vector<std::uint8_t> webp(out, out + size);
  WebPFree(out);
  varo::matches::legend::Portrait p{name, webp};
  auto refs = varo::matches::legend::prepare_references({&p, 1});
  if (refs.empty()) return false;
  int w = 0, h = 0;
  std::uint8_t* back = WebPDecodeRGBA(webp.data(), webp.size(), &w, &h);
  cv::Mat decoded(h, w, CV_8UC4, back), bgra;
  cv::cvtColor(decoded, bgra, cv::COLOR_RGBA2BGRA);
  WebPFree(back);
  for (double scale : {0.9, 1.0, 1.1})
    for (std::uint64_t seed : {1u, 2u}) {
      cv::Mat frame = varo::tools::matchgen::render_in_match(varo::tools::matchgen::variant_for("1080p", false), seed,
                                                             &bgra, scale);
      auto img = varo::matches::image::decode_image(varo::tools::matchgen::encode(frame, ".png"));
      if (!img) return false;
      auto m = varo::matches::legend::identify_legend(*img, refs);
      if (!m || m->inliers < 16) return false;
    }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("gen-legend-portraits OUT_DIR\n", stderr);
    return 2;
  }
  std::filesystem::create_directories(argv[1]);
  for (const auto& name : varo::matches::legend::kLegendNames) {
    cv::Mat rgba;
    int attempt = 0;
    for (; attempt < 40; ++attempt) {
      rgba = portrait(std::string(name), attempt);
      if (recognisable(rgba, std::string(name))) break;
    }
    std::fprintf(stderr, "%s: attempt %d\n", std::string(name).c_str(), attempt);
    std::uint8_t* out = nullptr;
    std::size_t size = WebPEncodeRGBA(rgba.data, rgba.cols, rgba.rows, int(rgba.step), 90, &out);
    if (size == 0) return std::fprintf(stderr, "WebP encoding failed for %s\n", std::string(name).c_str()), 1;
    std::ofstream(std::filesystem::path(argv[1]) / varo::matches::legend::portrait_file(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(out), std::streamsize(size));
    WebPFree(out);
  }
  return 0;
}
