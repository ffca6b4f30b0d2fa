#include "capture_helper/encode/bgra_nv12.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define LUMO_BGRA_NV12_X86 1
#endif

namespace lumo::capture {

namespace {

inline std::uint8_t Luma(const std::uint8_t* p) {
  return static_cast<std::uint8_t>((25 * p[0] + 129 * p[1] + 66 * p[2] + 0x1080) >> 8);
}

inline int Mean(int a, int b) { return (a + b + 1) >> 1; }

// One chroma sample from the block's mean colour.
inline void Chroma(int b, int g, int r, std::uint8_t* uv) {
  uv[0] = static_cast<std::uint8_t>((112 * b - 74 * g - 38 * r + 0x8080) >> 8);
  uv[1] = static_cast<std::uint8_t>((112 * r - 94 * g - 18 * b + 0x8080) >> 8);
}

// Columns [from, width) of one row pair (`below` == `above` for a last odd row).
void PairReference(const std::uint8_t* above, const std::uint8_t* below, std::uint8_t* y0, std::uint8_t* y1,
                   std::uint8_t* uv, int from, int width, bool two_rows) {
  for (int x = from; x < width; x += 2) {
    const std::uint8_t* a = above + static_cast<std::size_t>(x) * 4;
    const std::uint8_t* b = below + static_cast<std::size_t>(x) * 4;
    y0[x] = Luma(a);
    if (two_rows) y1[x] = Luma(b);
    int mean[3];
    if (x + 1 < width) {
      y0[x + 1] = Luma(a + 4);
      if (two_rows) y1[x + 1] = Luma(b + 4);
      for (int c = 0; c < 3; ++c) mean[c] = Mean(Mean(a[c], b[c]), Mean(a[4 + c], b[4 + c]));
    } else {
      for (int c = 0; c < 3; ++c) mean[c] = Mean(a[c], b[c]);
    }
    Chroma(mean[0], mean[1], mean[2], uv + x);
  }
}

#ifdef LUMO_BGRA_NV12_X86
// The lumas of 16 pixels as words: lane 0 holds pixels 0-3 and 8-11, lane 1 pixels 4-7 and 12-15.
__attribute__((target("avx2"))) inline __m256i Luma16(__m256i p, __m256i q, __m256i flip, __m256i weights,
                                                      __m256i offset) {
  const __m256i sp = _mm256_maddubs_epi16(weights, _mm256_xor_si256(p, flip));
  const __m256i sq = _mm256_maddubs_epi16(weights, _mm256_xor_si256(q, flip));
  return _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(sp, sq), offset), 8);
}

// 16 pixels of two rows per step. Luma: the pixels, made signed by flipping their top bit,
// times the unsigned luma weights (pmaddubsw), with 128 x the weights' sum added back.
// Chroma: the rows averaged, then neighbouring pixels, times the signed chroma weights.
__attribute__((target("avx2"))) int PairAvx2(const std::uint8_t* above, const std::uint8_t* below, std::uint8_t* y0,
                                             std::uint8_t* y1, std::uint8_t* uv, int width) {
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i luma_weights = _mm256_set1_epi32(0x00428119);  // B 25, G 129, R 66, X 0 (unsigned)
  // 128 x (25 + 129 + 66) + 0x1080, added in wrapping 16-bit arithmetic.
  const __m256i luma_offset = _mm256_set1_epi16(static_cast<short>(128 * 220 + 0x1080));
  const __m256i u_weights = _mm256_set1_epi32(static_cast<int>(0x00DAB670u));  // 112, -74, -38, 0
  const __m256i v_weights = _mm256_set1_epi32(static_cast<int>(0x0070A2EEu));  // -18, -94, 112, 0
  const __m256i chroma_offset = _mm256_set1_epi16(static_cast<short>(0x8080));
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  // Per 128-bit lane: the low bytes of the words u0 u1 u2 u3 v0 v1 v2 v3 as u0 v0 u1 v1 ...
  const __m256i interleave = _mm256_setr_epi8(0, 8, 2, 10, 4, 12, 6, 14, -1, -1, -1, -1, -1, -1, -1, -1, 0, 8, 2, 10, 4,
                                              12, 6, 14, -1, -1, -1, -1, -1, -1, -1, -1);
  int x = 0;
  for (; x + 16 <= width; x += 16) {
    const auto* a = reinterpret_cast<const __m256i*>(above + static_cast<std::size_t>(x) * 4);
    const auto* b = reinterpret_cast<const __m256i*>(below + static_cast<std::size_t>(x) * 4);
    const __m256i a0 = _mm256_loadu_si256(a), a1 = _mm256_loadu_si256(a + 1);
    const __m256i b0 = _mm256_loadu_si256(b), b1 = _mm256_loadu_si256(b + 1);

    // Lane 0: above 0-3, 8-11, below 0-3, 8-11; lane 1: the same for 4-7 and 12-15.
    const __m256i lumas =
        _mm256_permutevar8x32_epi32(_mm256_packus_epi16(Luma16(a0, a1, flip, luma_weights, luma_offset),
                                                        Luma16(b0, b1, flip, luma_weights, luma_offset)),
                                    order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), _mm256_castsi256_si128(lumas));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), _mm256_extracti128_si256(lumas, 1));

    const __m256i m0 = _mm256_avg_epu8(a0, b0), m1 = _mm256_avg_epu8(a1, b1);
    const __m256i even = _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(m0), _mm256_castsi256_ps(m1), 0x88));
    const __m256i odd = _mm256_castps_si256(_mm256_shuffle_ps(_mm256_castsi256_ps(m0), _mm256_castsi256_ps(m1), 0xDD));
    // Block means, lane 0: blocks 0 1 4 5, lane 1: blocks 2 3 6 7.
    const __m256i means = _mm256_avg_epu8(even, odd);
    const __m256i u = _mm256_maddubs_epi16(means, u_weights);
    const __m256i v = _mm256_maddubs_epi16(means, v_weights);
    const __m256i uv_words = _mm256_srli_epi16(_mm256_add_epi16(_mm256_hadd_epi16(u, v), chroma_offset), 8);
    // Lane 0: u v of blocks 0 1 4 5, lane 1: of 2 3 6 7; as 32-bit pairs: 01 45 | 23 67.
    const __m256i pairs = _mm256_shuffle_epi8(uv_words, interleave);
    const __m256i ordered = _mm256_permutevar8x32_epi32(pairs, _mm256_setr_epi32(0, 4, 1, 5, 0, 0, 0, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + x), _mm256_castsi256_si128(ordered));
  }
  return x;
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

void Convert(const std::uint8_t* bgra, std::size_t bgra_stride, std::uint8_t* y, std::size_t y_stride, std::uint8_t* uv,
             std::size_t uv_stride, int width, int rows, bool vector) {
  for (int row = 0; row < rows; row += 2) {
    const bool two_rows = row + 1 < rows;
    const std::uint8_t* above = bgra + static_cast<std::size_t>(row) * bgra_stride;
    const std::uint8_t* below = two_rows ? above + bgra_stride : above;
    std::uint8_t* y0 = y + static_cast<std::size_t>(row) * y_stride;
    std::uint8_t* y1 = two_rows ? y0 + y_stride : y0;
    std::uint8_t* chroma = uv + static_cast<std::size_t>(row / 2) * uv_stride;
    int done = 0;
#ifdef LUMO_BGRA_NV12_X86
    if (vector && two_rows) done = PairAvx2(above, below, y0, y1, chroma, width);
#else
    static_cast<void>(vector);
#endif
    PairReference(above, below, y0, y1, chroma, done, width, two_rows);
  }
}

}  // namespace

bool BgraToNv12Vectorised() {
#ifdef LUMO_BGRA_NV12_X86
  return HasAvx2();
#else
  return false;
#endif
}

void BgraToNv12(const std::uint8_t* bgra, std::size_t bgra_stride, std::uint8_t* y, std::size_t y_stride,
                std::uint8_t* uv, std::size_t uv_stride, int width, int rows) {
  Convert(bgra, bgra_stride, y, y_stride, uv, uv_stride, width, rows, BgraToNv12Vectorised());
}

void BgraToNv12Reference(const std::uint8_t* bgra, std::size_t bgra_stride, std::uint8_t* y, std::size_t y_stride,
                         std::uint8_t* uv, std::size_t uv_stride, int width, int rows) {
  Convert(bgra, bgra_stride, y, y_stride, uv, uv_stride, width, rows, false);
}

}  // namespace lumo::capture
