// The helper's BGRX -> NV12 conversion on one thread, each of its paths (scalar, AVX2, AVX-512)
// beside libswscale doing the same conversion (BGRX to NV12, studio-range BT.601, one thread), over
// distinct full pictures that together are larger than the last-level cache, so that every picture
// comes from memory as a captured frame does. Paths take turns, their order turned round every
// round; each round's figures are printed with its load, then the medians of the per-round ratios
// to libswscale. Every path's output is checked byte for byte against the scalar path's for each
// picture, and libswscale's against it within a bound; a failed check prints no figure.
//
// convert_bench [width height [pictures [rounds]]]   (default 1920 1080 16 5)
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "bench/bench_process.hpp"
#include "bench/compare.hpp"
#include "capture_helper/encode/bgra_nv12.hpp"

using lumo::capture::BgraNv12Path;
using Clock = std::chrono::steady_clock;

namespace {

// This thread's CPU time: the conversion runs on it alone (libswscale with one thread too).
double ThreadCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A picture with gradients, edges and fine texture, different for every `seed`; the fourth byte
// left undefined as the server leaves it.
std::vector<std::uint8_t> Picture(int w, int h, std::uint32_t seed) {
  std::vector<std::uint8_t> p(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint32_t n = (static_cast<std::uint32_t>(x) * 73856093u) ^ (static_cast<std::uint32_t>(y) * 19349663u) ^
                        (seed * 83492791u);
      n ^= n >> 13;
      std::uint8_t* px = p.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      px[0] = static_cast<std::uint8_t>(x * 255 / w + (n & 31));
      px[1] = static_cast<std::uint8_t>(y * 255 / h + ((n >> 5) & 31));
      px[2] = static_cast<std::uint8_t>(((x / 40 + y / 40 + seed) & 1) ? 220 : 30);
      px[3] = static_cast<std::uint8_t>(n >> 24);
    }
  return p;
}

struct Sws {
  SwsContext* ctx = nullptr;
  Sws(int w, int h) {
    ctx = sws_alloc_context();
    if (!ctx) return;
    const bool set = av_opt_set_int(ctx, "srcw", w, 0) >= 0 && av_opt_set_int(ctx, "srch", h, 0) >= 0 &&
                     av_opt_set_int(ctx, "src_format", AV_PIX_FMT_BGR0, 0) >= 0 &&
                     av_opt_set_int(ctx, "dstw", w, 0) >= 0 && av_opt_set_int(ctx, "dsth", h, 0) >= 0 &&
                     av_opt_set_int(ctx, "dst_format", AV_PIX_FMT_NV12, 0) >= 0 &&
                     av_opt_set_int(ctx, "sws_flags", SWS_BICUBIC, 0) >= 0 && av_opt_set_int(ctx, "threads", 1, 0) >= 0;
    if (!set || sws_init_context(ctx, nullptr, nullptr) < 0) {
      sws_freeContext(ctx);
      ctx = nullptr;
    }
  }
  ~Sws() { sws_freeContext(ctx); }
  Sws(const Sws&) = delete;
  Sws& operator=(const Sws&) = delete;

  // The frames wrap the caller's memory in buffers that free nothing: libswscale would copy a
  // picture it cannot reference.
  bool Convert(const std::uint8_t* bgra, std::uint8_t* nv12, int w, int h) const {
    const auto keep = [](void*, std::uint8_t*) {};
    const std::size_t pixels = static_cast<std::size_t>(w) * h;
    AVFrame* src = av_frame_alloc();
    AVFrame* dst = av_frame_alloc();
    bool ok = src && dst;
    if (ok) {
      src->buf[0] =
          av_buffer_create(const_cast<std::uint8_t*>(bgra), pixels * 4, keep, nullptr, AV_BUFFER_FLAG_READONLY);
      dst->buf[0] = av_buffer_create(nv12, pixels * 3 / 2, keep, nullptr, 0);
      ok = src->buf[0] && dst->buf[0];
    }
    if (ok) {
      src->format = AV_PIX_FMT_BGR0;
      src->width = dst->width = w;
      src->height = dst->height = h;
      src->data[0] = const_cast<std::uint8_t*>(bgra);
      src->linesize[0] = w * 4;
      dst->format = AV_PIX_FMT_NV12;
      dst->data[0] = nv12;
      dst->linesize[0] = w;
      dst->data[1] = nv12 + pixels;
      dst->linesize[1] = w;
      ok = sws_scale_frame(ctx, dst, src) >= 0;
    }
    av_frame_free(&src);
    av_frame_free(&dst);
    return ok;
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int w = argc > 2 ? std::atoi(argv[1]) : 1920, h = argc > 2 ? std::atoi(argv[2]) : 1080;
  const int count = argc > 3 ? std::atoi(argv[3]) : 16, rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 5;
  if (w < 2 || h < 2 || w % 2 || h % 2 || count < 2) {
    std::fprintf(stderr, "usage: convert_bench [width height [pictures [rounds]]] (even sizes)\n");
    return 2;
  }
  std::vector<std::vector<std::uint8_t>> pictures;
  for (int i = 0; i < count; ++i) pictures.push_back(Picture(w, h, static_cast<std::uint32_t>(i)));
  const std::size_t pixels = static_cast<std::size_t>(w) * h, nv12_size = pixels * 3 / 2;
  // One output per picture too, so that no output stays cached across pictures either.
  std::vector<std::vector<std::uint8_t>> outputs(static_cast<std::size_t>(count), std::vector<std::uint8_t>(nv12_size));
  std::vector<std::vector<std::uint8_t>> reference;
  for (const auto& p : pictures) {
    reference.emplace_back(nv12_size);
    lumo::capture::BgraToNv12On(BgraNv12Path::Scalar, p.data(), static_cast<std::size_t>(w) * 4,
                                reference.back().data(), static_cast<std::size_t>(w), reference.back().data() + pixels,
                                static_cast<std::size_t>(w), w, h);
  }
  const Sws sws(w, h);
  if (!sws.ctx) {
    std::fprintf(stderr, "libswscale refused the conversion\n");
    return 1;
  }

  struct Side {
    std::string name;
    std::function<bool(const std::uint8_t*, std::uint8_t*)> convert;
    bool exact;  // the scalar path's bytes; else luma within 3 and chroma within 4 on average
  };
  std::vector<Side> sides;
  for (const auto& [path, name] :
       {std::pair{BgraNv12Path::Scalar, "helper scalar"}, std::pair{BgraNv12Path::Avx2, "helper AVX2"},
        std::pair{BgraNv12Path::Avx512, "helper AVX-512"}}) {
    if (!lumo::capture::BgraNv12Runs(path)) continue;
    sides.push_back({name,
                     [path, w, h, pixels](const std::uint8_t* in, std::uint8_t* out) {
                       lumo::capture::BgraToNv12On(path, in, static_cast<std::size_t>(w) * 4, out,
                                                   static_cast<std::size_t>(w), out + pixels,
                                                   static_cast<std::size_t>(w), w, h);
                       return true;
                     },
                     true});
  }
  // libswscale filters its chroma with a wider kernel than a block mean, and rounds its own way:
  // a bound, not equality.
  sides.push_back(
      {"libswscale", [&](const std::uint8_t* in, std::uint8_t* out) { return sws.Convert(in, out, w, h); }, false});
  auto check = [&](const Side& side, const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want) {
    if (side.exact) return got == want;
    long chroma = 0;
    for (std::size_t b = 0; b < pixels; ++b)
      if (std::abs(static_cast<int>(got[b]) - static_cast<int>(want[b])) > 3) return false;
    for (std::size_t b = pixels; b < nv12_size; ++b)
      chroma += std::abs(static_cast<int>(got[b]) - static_cast<int>(want[b]));
    return static_cast<double>(chroma) / static_cast<double>(nv12_size - pixels) <= 4;
  };
  const std::size_t peer = sides.size() - 1;

  // ms of CPU per picture, per side and round.
  std::vector<std::vector<double>> ms(sides.size());
  std::vector<std::vector<std::optional<double>>> to_peer(sides.size());
  bool failed = false;
  for (int round = 0; round < rounds && !failed; ++round) {
    std::vector<double> this_round(sides.size());
    for (std::size_t k = 0; k < sides.size(); ++k) {
      const std::size_t s = varo::bench::side_in_round(static_cast<std::size_t>(round), k, sides.size());
      const double cpu0 = ThreadCpuSeconds();
      // Several passes over all pictures: enough time per side for a steady figure.
      constexpr int kPasses = 4;
      for (int pass = 0; pass < kPasses && !failed; ++pass)
        for (std::size_t i = 0; i < pictures.size(); ++i)
          if (!sides[s].convert(pictures[i].data(), outputs[i].data())) failed = true;
      this_round[s] = (ThreadCpuSeconds() - cpu0) * 1000 / (kPasses * static_cast<double>(pictures.size()));
      for (std::size_t i = 0; i < pictures.size() && !failed; ++i)
        if (!check(sides[s], outputs[i], reference[i])) {
          std::fprintf(stderr, "%s: picture %zu is not the scalar path's\n", sides[s].name.c_str(), i);
          failed = true;
        }
    }
    if (failed) break;
    std::printf("round %d (load average %.1f):", round + 1, varo::bench::load_average());
    for (std::size_t s = 0; s < sides.size(); ++s) {
      ms[s].push_back(this_round[s]);
      to_peer[s].push_back(this_round[s] / this_round[peer]);
      std::printf(" %s %.3f ms", sides[s].name.c_str(), this_round[s]);
    }
    std::printf("\n");
  }
  if (failed) {
    std::printf("a check failed: no figures\n");
    return 1;
  }
  std::printf("BGRX -> NV12 %dx%d, one thread, %d distinct pictures (%.0f MB), median of %d rounds\n", w, h, count,
              static_cast<double>(count) * static_cast<double>(pixels) * 4 / 1e6, rounds);
  std::printf("%-16s %14s %14s %16s\n", "", "CPU ms/picture", "GB/s read", "/ libswscale's");
  for (std::size_t s = 0; s < sides.size(); ++s) {
    std::vector<double> v = ms[s];
    std::sort(v.begin(), v.end());
    const double median = v[v.size() / 2];
    const auto ratio = varo::bench::median_of_rounds(to_peer[s]);
    std::printf("%-16s %14.3f %14.1f %16.2f\n", sides[s].name.c_str(), median,
                static_cast<double>(pixels) * 4 / (median / 1000) / 1e9, ratio ? *ratio : 0.0);
  }
  return 0;
}
