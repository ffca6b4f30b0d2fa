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

// GCC 12's AVX-512 intrinsics pass an undefined vector as the unused source of their unmasked
// forms, which its own flow analysis then reports as read uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// 32 pixels of two rows per step: a 1080p row pair in half the steps of the AVX2 path. Each
// pixel's sums are taken to 32 bits (pmaddubsw, then pmaddwd with ones) and narrowed in pixel
// order by vpmovdb/vpmovdw, so no lane shuffles are needed; the values are those of the scalar
// formulas exactly, as no intermediate overflows.
__attribute__((target("avx512bw"))) inline __m128i Luma16x512(__m512i p, __m512i flip, __m512i weights, __m512i ones,
                                                              __m512i offset) {
  const __m512i pairs = _mm512_maddubs_epi16(weights, _mm512_xor_si512(p, flip));
  return _mm512_cvtepi32_epi8(_mm512_srli_epi32(_mm512_add_epi32(_mm512_madd_epi16(pairs, ones), offset), 8));
}

// The U and V bytes of 8 blocks whose mean colours lie in the even pixels of `means`, as the
// low word of each even dword (U low byte, V high byte).
__attribute__((target("avx512bw"))) inline __m512i Chroma8x512(__m512i means, __m512i u_weights, __m512i v_weights,
                                                               __m512i ones, __m512i offset, __m512i v_byte) {
  const __m512i u = _mm512_add_epi32(_mm512_madd_epi16(_mm512_maddubs_epi16(means, u_weights), ones), offset);
  const __m512i v = _mm512_add_epi32(_mm512_madd_epi16(_mm512_maddubs_epi16(means, v_weights), ones), offset);
  return _mm512_or_si512(_mm512_srli_epi32(u, 8), _mm512_and_si512(v, v_byte));
}

__attribute__((target("avx512bw"))) int PairAvx512(const std::uint8_t* above, const std::uint8_t* below,
                                                   std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* uv, int width) {
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  const __m512i ones = _mm512_set1_epi16(1);
  const __m512i luma_weights = _mm512_set1_epi32(0x00428119);  // B 25, G 129, R 66, X 0 (unsigned)
  // 128 x (25 + 129 + 66), taken off by the flip, and the rounding offset.
  const __m512i luma_offset = _mm512_set1_epi32(128 * 220 + 0x1080);
  const __m512i u_weights = _mm512_set1_epi32(static_cast<int>(0x00DAB670u));  // 112, -74, -38, 0
  const __m512i v_weights = _mm512_set1_epi32(static_cast<int>(0x0070A2EEu));  // -18, -94, 112, 0
  const __m512i chroma_offset = _mm512_set1_epi32(0x8080);
  const __m512i v_byte = _mm512_set1_epi32(0xFF00);
  const __m512i evens = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
  int x = 0;
  for (; x + 32 <= width; x += 32) {
    const std::uint8_t* a = above + static_cast<std::size_t>(x) * 4;
    const std::uint8_t* b = below + static_cast<std::size_t>(x) * 4;
    const __m512i a0 = _mm512_loadu_si512(a), a1 = _mm512_loadu_si512(a + 64);
    const __m512i b0 = _mm512_loadu_si512(b), b1 = _mm512_loadu_si512(b + 64);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x), Luma16x512(a0, flip, luma_weights, ones, luma_offset));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + x + 16), Luma16x512(a1, flip, luma_weights, ones, luma_offset));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x), Luma16x512(b0, flip, luma_weights, ones, luma_offset));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + x + 16), Luma16x512(b1, flip, luma_weights, ones, luma_offset));

    // Rows first, then each pixel with its right-hand neighbour (the even pixel of each pair
    // keeps the block's mean).
    const __m512i m0 = _mm512_avg_epu8(a0, b0), m1 = _mm512_avg_epu8(a1, b1);
    const __m512i h0 = _mm512_avg_epu8(m0, _mm512_srli_epi64(m0, 32));
    const __m512i h1 = _mm512_avg_epu8(m1, _mm512_srli_epi64(m1, 32));
    const __m512i c0 = Chroma8x512(h0, u_weights, v_weights, ones, chroma_offset, v_byte);
    const __m512i c1 = Chroma8x512(h1, u_weights, v_weights, ones, chroma_offset, v_byte);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + x),
                        _mm512_cvtepi32_epi16(_mm512_permutex2var_epi32(c0, evens, c1)));
  }
  return x;
}
#pragma GCC diagnostic pop

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

bool HasAvx512() {
  static const bool has = __builtin_cpu_supports("avx512bw");
  return has;
}
#endif

void Convert(const std::uint8_t* bgra, std::size_t bgra_stride, std::uint8_t* y, std::size_t y_stride, std::uint8_t* uv,
             std::size_t uv_stride, int width, int rows, BgraNv12Path path) {
  for (int row = 0; row < rows; row += 2) {
    const bool two_rows = row + 1 < rows;
    const std::uint8_t* above = bgra + static_cast<std::size_t>(row) * bgra_stride;
    const std::uint8_t* below = two_rows ? above + bgra_stride : above;
    std::uint8_t* y0 = y + static_cast<std::size_t>(row) * y_stride;
    std::uint8_t* y1 = two_rows ? y0 + y_stride : y0;
    std::uint8_t* chroma = uv + static_cast<std::size_t>(row / 2) * uv_stride;
    int done = 0;
#ifdef LUMO_BGRA_NV12_X86
    if (two_rows && path == BgraNv12Path::Avx512) done = PairAvx512(above, below, y0, y1, chroma, width);
    // A row's tail of 16 to 31 pixels still takes the AVX2 step.
    if (two_rows && path != BgraNv12Path::Scalar)
      done += PairAvx2(above + static_cast<std::size_t>(done) * 4, below + static_cast<std::size_t>(done) * 4,
                       y0 + done, y1 + done, chroma + done, width - done);
#else
    static_cast<void>(path);
#endif
    PairReference(above, below, y0, y1, chroma, done, width, two_rows);
  }
}

}  // namespace

bool BgraNv12Runs(BgraNv12Path path) {
#ifdef LUMO_BGRA_NV12_X86
  switch (path) {
    case BgraNv12Path::Scalar: return true;
    // The AVX-512 path hands its row tails to the AVX2 step.
    case BgraNv12Path::Avx512: return HasAvx512() && HasAvx2();
    case BgraNv12Path::Avx2: return HasAvx2();
  }
  return false;
#else
  return path == BgraNv12Path::Scalar;
#endif
}

BgraNv12Path BgraNv12Best() {
  static const BgraNv12Path best = BgraNv12Runs(BgraNv12Path::Avx512) ? BgraNv12Path::Avx512
                                   : BgraNv12Runs(BgraNv12Path::Avx2) ? BgraNv12Path::Avx2
                                                                      : BgraNv12Path::Scalar;
  return best;
}

bool BgraToNv12Vectorised() { return BgraNv12Best() != BgraNv12Path::Scalar; }

void BgraToNv12On(BgraNv12Path path, const std::uint8_t* bgra, std::size_t bgra_stride, std::uint8_t* y,
                  std::size_t y_stride, std::uint8_t* uv, std::size_t uv_stride, int width, int rows) {
  Convert(bgra, bgra_stride, y, y_stride, uv, uv_stride, width, rows, BgraNv12Runs(path) ? path : BgraNv12Path::Scalar);
}

void BgraToNv12(const std::uint8_t* bgra, std::size_t bgra_stride, std::uint8_t* y, std::size_t y_stride,
                std::uint8_t* uv, std::size_t uv_stride, int width, int rows) {
  Convert(bgra, bgra_stride, y, y_stride, uv, uv_stride, width, rows, BgraNv12Best());
}

void BgraToNv12Reference(const std::uint8_t* bgra, std::size_t bgra_stride, std::uint8_t* y, std::size_t y_stride,
                         std::uint8_t* uv, std::size_t uv_stride, int width, int rows) {
  Convert(bgra, bgra_stride, y, y_stride, uv, uv_stride, width, rows, BgraNv12Path::Scalar);
}

}  // namespace lumo::capture
