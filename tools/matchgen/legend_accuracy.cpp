// Accuracy of legend identification on generated in-match frames: every built-in portrait shown
// in the legend square at ±10 % scale over varied backgrounds, sizes from 1080p up (with and
// without bars) and encodings, and frames with an empty square.
//   legend-accuracy [--seed S] [--per-legend N] [--threads T]
#include <webp/decode.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "matches/image.hpp"
#include "matches/legend.hpp"
#include "tools/matchgen/screens.hpp"

namespace mg = varo::tools::matchgen;
namespace lg = varo::matches::legend;

int main(int argc, char** argv) {
  std::uint64_t seed = 3;
  int per = 10, threads = 4;
  // Arguments are read in name and value pairs: an unknown name is skipped with its value, and a
  // last argument without a partner is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--per-legend") per = std::atoi(argv[i + 1]);
    else if (a == "--threads") threads = std::max(1, std::atoi(argv[i + 1]));
  }
  // Kept in the order of builtin_portraits(), because Job::legend indexes both this list and that
  // one.
  std::vector<cv::Mat> portraits;
  for (const auto& p : lg::builtin_portraits()) {
    int w = 0, h = 0;
    std::uint8_t* rgba = WebPDecodeRGBA(p.webp.data(), p.webp.size(), &w, &h);
    cv::Mat m(h, w, CV_8UC4, rgba), bgra;
    cv::cvtColor(m, bgra, cv::COLOR_RGBA2BGRA);
    // m borrows this buffer while bgra owns its pixels, so freeing is right only after the
    // conversion.
    WebPFree(rgba);
    portraits.push_back(bgra);
  }
  struct Job {
    int legend;  // -1: empty square
    std::uint64_t seed;
    double scale;
    std::string size;
    bool jpeg;
  };
  std::vector<Job> jobs;
  // All jobs are drawn from this one generator before a thread starts, so the thread count does
  // not change which frames are tested.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> scale(0.9, 1.1);
  // Frames whose legend square is at least the 63 pixels of 1080p.
  const char* sizes[] = {"1080p", "1440p", "16:10", "21:9", "1080p"};
  int n = int(portraits.size());
  // 1080p stands twice among the five sizes, so it gets about two frames in five; about one in
  // three is a JPEG.
  for (int l = 0; l < n; ++l)
    for (int k = 0; k < per; ++k) jobs.push_back({l, rng(), scale(rng), sizes[rng() % 5], rng() % 3 == 0});
  // One empty square for every four portrait frames: 28 portraits at 10 each give 280 and 70.
  for (int k = 0; k < n * per / 4; ++k) jobs.push_back({-1, rng(), 1.0, sizes[rng() % 5], rng() % 3 == 0});

  // One slot per job, written by the worker that took the job, so no lock is needed. An empty
  // string means no legend was named.
  std::vector<std::string> named(jobs.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      // The atomic increment hands each index to one worker; a worker stops once its index is past
      // the end.
      for (std::size_t i; (i = next++) < jobs.size();) {
        const Job& j = jobs[i];
        mg::Variant v = mg::variant_for(j.size, j.seed % 2 == 0);
        // Noise of 0, 1 or 2, fixed by the job's seed.
        v.noise = double(j.seed % 3);
        cv::Mat frame = mg::render_in_match(v, j.seed, j.legend >= 0 ? &portraits[j.legend] : nullptr, j.scale);
        auto decoded = varo::matches::image::decode_image(mg::encode(frame, j.jpeg ? ".jpg" : ".png", 80));
        // The slot stays empty, so an undecodable frame counts as none, not as wrong.
        if (!decoded) continue;
        if (auto m = lg::identify_legend(*decoded)) named[i] = m->name;
      }
    });
  for (auto& t : pool) t.join();

  int shown = 0, right = 0, wrong = 0, none = 0, empty = 0, empty_named = 0;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (jobs[i].legend < 0) {
      ++empty;
      empty_named += !named[i].empty();
      continue;
    }
    ++shown;
    std::string want(lg::builtin_portraits()[jobs[i].legend].name);
    if (named[i].empty()) ++none;
    else if (named[i] == want) ++right;
    else ++wrong, std::printf("  %s taken for %s\n", want.c_str(), named[i].c_str());
  }
  std::printf("portraits shown %d: right %d (%.1f%%), wrong %d (%.1f%%), none %d\n", shown, right,
              100.0 * right / shown, wrong, 100.0 * wrong / shown, none);
  std::printf("empty squares %d: named %d\n", empty, empty_named);
  return 0;
}
