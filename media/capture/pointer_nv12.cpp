/*
 * Maps the pointer patch from source to frame coordinates and paints it into the frame in place.
 * It walks the covered area in 2×2 blocks because four luma samples share one U, V pair: luma is
 * replaced sample by sample, then the block's chroma is mixed once. Undersized buffers, zero sizes
 * or a patch outside the picture leave the frame untouched.
 */
#include "media/capture/pointer_nv12.hpp"

#include <algorithm>
#include <cmath>

namespace varo::media::capture::pointer_nv12 {

namespace {
std::uint8_t clamp_round(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }
}  // namespace

void draw_pointer_nv12(std::span<std::uint8_t> frame, std::uint32_t fw, std::uint32_t fh, std::uint32_t sw,
                       std::uint32_t sh, const PointerPatch& p) {
  if (fw == 0 || fh == 0 || sw == 0 || sh == 0) return;
  if (p.pixels.size() < static_cast<std::size_t>(p.width) * p.height * 4) return;
  if (frame.size() < static_cast<std::size_t>(fw) * fh * 3 / 2) return;
  const double sx = static_cast<double>(fw) / sw;
  const double sy = static_cast<double>(fh) / sh;
  // Rounded outwards, then cut to the frame: at sx 0.5, x 101 and width 32 give columns 50 to 66.
  const long x0 = std::max(0L, static_cast<long>(std::floor(p.x * sx)));
  const long x1 =
      std::min(static_cast<long>(fw), static_cast<long>(std::ceil((p.x + static_cast<double>(p.width)) * sx)));
  const long y0 = std::max(0L, static_cast<long>(std::floor(p.y * sy)));
  const long y1 =
      std::min(static_cast<long>(fh), static_cast<long>(std::ceil((p.y + static_cast<double>(p.height)) * sy)));
  if (x0 >= x1 || y0 >= y1) return;
  std::uint8_t* luma = frame.data();
  std::uint8_t* chroma = frame.data() + static_cast<std::size_t>(fw) * fh;
  // Starts on even rows and columns to match the chroma grid; samples this adds outside the
  // rectangle are skipped below.
  for (long r0 = y0 & ~1L; r0 < y1; r0 += 2) {
    for (long c0 = x0 & ~1L; c0 < x1; c0 += 2) {
      double sum_cb = 0, sum_cr = 0;
      int k = 0;
      for (long r = r0; r < r0 + 2; ++r) {
        for (long c = c0; c < c0 + 2; ++c) {
          if (r >= static_cast<long>(fh) || c >= static_cast<long>(fw) || r < y0 || r >= y1 || c < x0 || c >= x1)
            continue;
          long px = static_cast<long>(std::floor(c / sx)) - p.x;
          long py = static_cast<long>(std::floor(r / sy)) - p.y;
          // The outward rounding can map back outside the patch: column 50 above gives source
          // column 100, one left of x 101.
          if (px < 0 || py < 0 || px >= static_cast<long>(p.width) || py >= static_cast<long>(p.height)) continue;
          const std::uint8_t* s =
              &p.pixels[(static_cast<std::size_t>(py) * p.width + static_cast<std::size_t>(px)) * 4];
          const float B = s[0], G = s[1], R = s[2];
          const float Y = 0.2126f * R + 0.7152f * G + 0.0722f * B;
          luma[static_cast<std::size_t>(r) * fw + static_cast<std::size_t>(c)] = clamp_round(Y * 219.0 / 255.0 + 16.0);
          // Pure blue has Y of about 18.4, so Cb comes to about 240, the top of the studio range.
          sum_cb += std::clamp((B - Y) * 224.0 / 255.0 * 0.5389 + 128.0, 0.0, 255.0);
          sum_cr += std::clamp((R - Y) * 224.0 / 255.0 * 0.635 + 128.0, 0.0, 255.0);
          ++k;
        }
      }
      if (k == 0) continue;
      // One covered sample of four gives a = 0.25: an old value of 128 and a pointer value of 200
      // make 146.
      const double a = k / 4.0;
      std::uint8_t* uv = chroma + static_cast<std::size_t>(r0 / 2) * fw + static_cast<std::size_t>(c0);
      uv[0] = clamp_round(uv[0] * (1 - a) + (sum_cb / k) * a);
      uv[1] = clamp_round(uv[1] * (1 - a) + (sum_cr / k) * a);
    }
  }
}

}  // namespace varo::media::capture::pointer_nv12
