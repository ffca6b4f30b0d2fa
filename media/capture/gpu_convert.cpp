#include "media/capture/gpu_convert.hpp"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
#include <libswscale/version_major.h>
}

#include <algorithm>
#include <cstring>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <fmt/format.h>

#include "core/library.hpp"

namespace varo::media::capture::gpu_convert {

namespace {

// BT.709 in studio range, 16-bit fixed point: Y = 16 + 219/255 · (0.2126 R + 0.7152 G + 0.0722 B),
// Cb and Cr = 128 + 224/255 · the colour differences.
constexpr int kYR = 11966, kYG = 40254, kYB = 4064;
constexpr int kUR = -6596, kUG = -22189, kUB = 28784;
constexpr int kVR = 28784, kVG = -26145, kVB = -2639;
constexpr int kHalf = 1 << 15;

#define VARO_STR2(x) #x
#define VARO_STR(x) VARO_STR2(x)
constexpr const char* kSwscaleSoname = "libswscale.so." VARO_STR(LIBSWSCALE_VERSION_MAJOR);

// libswscale brings libavutil and its hardware layers (VA-API, VDPAU, OpenCL, the media SDK):
// eight libraries loaded and relocated at every start of the program, for a scaler only a capture
// that changes the picture's size uses. It is loaded with the first such capture, once.
struct Swscale {
  decltype(&sws_getContext) get_context = nullptr;
  decltype(&sws_freeContext) free_context = nullptr;
  decltype(&sws_scale) scale = nullptr;
};

Result<Swscale> open_swscale() {
  Swscale s;
  auto lib = VARO_TRY(library::Library::open(kSwscaleSoname, "缩放库"));
  lib.bind(s.get_context, "sws_getContext");
  lib.bind(s.free_context, "sws_freeContext");
  lib.bind(s.scale, "sws_scale");
  VARO_TRY(lib.complete());
  return s;
}

constinit library::OnFirstUse<Swscale> g_swscale{open_swscale};

inline std::uint8_t luma(int r, int g, int b) {
  return static_cast<std::uint8_t>((kYR * r + kYG * g + kYB * b + (16 << 16) + kHalf) >> 16);
}

}  // namespace

std::uint32_t even_size(std::uint32_t requested) { return std::max<std::uint32_t>(requested & ~1u, 2); }

namespace {

inline std::uint8_t chroma(int kr, int kg, int kb, int sr, int sg, int sb) {
  // Sums of four samples: two more bits of fraction.
  return static_cast<std::uint8_t>(std::clamp((kr * sr + kg * sg + kb * sb + (128 << 18) + (1 << 17)) >> 18, 0, 255));
}

// Columns [from, w) of one pair of rows.
void pair_of_rows(const std::uint8_t* r0, const std::uint8_t* r1, std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* c,
                  std::uint32_t from, std::uint32_t w) {
  for (std::uint32_t x = from; x < w; x += 2) {
    const std::uint8_t* a = r0 + x * 4;
    const std::uint8_t* b = r1 + x * 4;
    y0[x] = luma(a[2], a[1], a[0]);
    y0[x + 1] = luma(a[6], a[5], a[4]);
    y1[x] = luma(b[2], b[1], b[0]);
    y1[x + 1] = luma(b[6], b[5], b[4]);
    const int sb = a[0] + a[4] + b[0] + b[4];
    const int sg = a[1] + a[5] + b[1] + b[5];
    const int sr = a[2] + a[6] + b[2] + b[6];
    c[x] = chroma(kUR, kUG, kUB, sr, sg, sb);
    c[x + 1] = chroma(kVR, kVG, kVB, sr, sg, sb);
  }
}

#if defined(__x86_64__)
// The same sums eight pixels at a time, bit for bit: a 1080p picture took 5.5 ms a frame one pixel
// at a time, a third of a 60 fps period, and under load twice that, so the capture missed ticks.
// Returns the columns done, a multiple of eight.
__attribute__((target("avx2"))) std::uint32_t pair_of_rows_avx2(const std::uint8_t* r0, const std::uint8_t* r1,
                                                                std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* c,
                                                                std::uint32_t w) {
  const __m256i byte = _mm256_set1_epi32(0xFF);
  const __m256i yr = _mm256_set1_epi32(kYR), yg = _mm256_set1_epi32(kYG), yb = _mm256_set1_epi32(kYB);
  const __m256i y_add = _mm256_set1_epi32((16 << 16) + kHalf);
  const __m256i ur = _mm256_set1_epi32(kUR), ug = _mm256_set1_epi32(kUG), ub = _mm256_set1_epi32(kUB);
  const __m256i vr = _mm256_set1_epi32(kVR), vg = _mm256_set1_epi32(kVG), vb = _mm256_set1_epi32(kVB);
  const __m256i c_add = _mm256_set1_epi32((128 << 18) + (1 << 17));
// Lambdas would not take the function's instruction set.
#define VARO_CHANNEL(p, shift) _mm256_and_si256(_mm256_srli_epi32(p, shift), byte)
#define VARO_WEIGH(r, g, b, kr, kg, kb, add)                                               \
  _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(r, kr), _mm256_mullo_epi32(g, kg)), \
                   _mm256_add_epi32(_mm256_mullo_epi32(b, kb), add))
  const std::uint32_t end = w & ~7u;
  for (std::uint32_t x = 0; x < end; x += 8) {
    const __m256i pa = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r0 + x * 4));
    const __m256i pb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r1 + x * 4));
    const __m256i ba = VARO_CHANNEL(pa, 0), ga = VARO_CHANNEL(pa, 8), ra = VARO_CHANNEL(pa, 16);
    const __m256i bb = VARO_CHANNEL(pb, 0), gb = VARO_CHANNEL(pb, 8), rb = VARO_CHANNEL(pb, 16);
    const __m256i la = _mm256_srli_epi32(VARO_WEIGH(ra, ga, ba, yr, yg, yb, y_add), 16);
    const __m256i lb = _mm256_srli_epi32(VARO_WEIGH(rb, gb, bb, yr, yg, yb, y_add), 16);
    // [a0-3 b0-3 | a4-7 b4-7] as 16 bits, lanes put in order, then bytes: row a in the low half's
    // first 8 bytes, row b in the high half's.
    const __m256i l16 = _mm256_permute4x64_epi64(_mm256_packus_epi32(la, lb), 0xD8);
    const __m256i l8 = _mm256_packus_epi16(l16, l16);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(y0 + x), _mm256_castsi256_si128(l8));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(y1 + x), _mm256_extracti128_si256(l8, 1));
    // Two rows summed, then neighbours: [s01 s23 . . | s45 s67 . .].
    const __m256i sb = _mm256_hadd_epi32(_mm256_add_epi32(ba, bb), _mm256_setzero_si256());
    const __m256i sg = _mm256_hadd_epi32(_mm256_add_epi32(ga, gb), _mm256_setzero_si256());
    const __m256i sr = _mm256_hadd_epi32(_mm256_add_epi32(ra, rb), _mm256_setzero_si256());
    const __m256i u = _mm256_srai_epi32(VARO_WEIGH(sr, sg, sb, ur, ug, ub, c_add), 18);
    const __m256i v = _mm256_srai_epi32(VARO_WEIGH(sr, sg, sb, vr, vg, vb, c_add), 18);
    // [U0 V0 U1 V1 | U2 V2 U3 V3]; the packs clamp to 0..255 as the plain sum does.
    const __m256i uv16 = _mm256_packus_epi32(_mm256_unpacklo_epi32(u, v), _mm256_setzero_si256());
    const __m256i uv8 = _mm256_packus_epi16(uv16, uv16);
    const auto lo = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm256_castsi256_si128(uv8)));
    const auto hi = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm256_extracti128_si256(uv8, 1)));
    std::memcpy(c + x, &lo, 4);
    std::memcpy(c + x + 4, &hi, 4);
  }
#undef VARO_CHANNEL
#undef VARO_WEIGH
  return end;
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

}  // namespace

void bgrx_to_nv12(const std::uint8_t* bgrx, int stride, std::uint32_t width, std::uint32_t height, std::uint8_t* nv12) {
  const std::uint32_t w = width & ~1u, h = height & ~1u;
  std::uint8_t* yplane = nv12;
  std::uint8_t* uv = nv12 + static_cast<std::size_t>(w) * h;
  for (std::uint32_t y = 0; y < h; y += 2) {
    const std::uint8_t* r0 = bgrx + static_cast<std::size_t>(y) * stride;
    const std::uint8_t* r1 = r0 + stride;
    std::uint8_t* y0 = yplane + static_cast<std::size_t>(y) * w;
    std::uint8_t* y1 = y0 + w;
    std::uint8_t* c = uv + static_cast<std::size_t>(y / 2) * w;
    std::uint32_t done = 0;
#if defined(__x86_64__)
    if (have_avx2()) done = pair_of_rows_avx2(r0, r1, y0, y1, c, w);
#endif
    pair_of_rows(r0, r1, y0, y1, c, done, w);
  }
}

Result<std::unique_ptr<Nv12Converter>> Nv12Converter::create(std::uint32_t in_w, std::uint32_t in_h,
                                                             std::uint32_t out_w, std::uint32_t out_h,
                                                             std::uint32_t /*fps*/) {
  if (in_w < 2 || in_h < 2) return fail(fmt::format("转换输入尺寸异常：{}×{}", in_w, in_h));
  std::unique_ptr<Nv12Converter> c(new Nv12Converter());
  c->in_w_ = in_w;
  c->in_h_ = in_h;
  c->out_w_ = even_size(out_w);
  c->out_h_ = even_size(out_h);
  c->mid_w_ = in_w & ~1u;
  c->mid_h_ = in_h & ~1u;
  c->buf_.assign(static_cast<std::size_t>(c->out_w_) * c->out_h_ * 3 / 2, 0);
  if (c->mid_w_ != c->out_w_ || c->mid_h_ != c->out_h_) {
    const Swscale* sws = VARO_TRY(g_swscale.get());
    c->sws_ = sws->get_context(static_cast<int>(c->mid_w_), static_cast<int>(c->mid_h_), AV_PIX_FMT_NV12,
                               static_cast<int>(c->out_w_), static_cast<int>(c->out_h_), AV_PIX_FMT_NV12, SWS_BILINEAR,
                               nullptr, nullptr, nullptr);
    if (!c->sws_) return fail(fmt::format("创建 NV12 缩放器失败（{}×{} → {}×{}）", in_w, in_h, c->out_w_, c->out_h_));
    c->mid_.assign(static_cast<std::size_t>(c->mid_w_) * c->mid_h_ * 3 / 2, 0);
  }
  return c;
}

Nv12Converter::~Nv12Converter() {
  // A context exists only once the library has loaded.
  if (sws_) g_swscale->free_context(sws_);
}

Result<std::span<std::uint8_t>> Nv12Converter::convert_to_bytes(const std::uint8_t* bgrx, int stride) {
  if (!sws_) {
    bgrx_to_nv12(bgrx, stride, in_w_, in_h_, buf_.data());
    return std::span<std::uint8_t>(buf_);
  }
  bgrx_to_nv12(bgrx, stride, in_w_, in_h_, mid_.data());
  const std::uint8_t* src[4] = {mid_.data(), mid_.data() + static_cast<std::size_t>(mid_w_) * mid_h_, nullptr, nullptr};
  const int src_stride[4] = {static_cast<int>(mid_w_), static_cast<int>(mid_w_), 0, 0};
  std::uint8_t* dst[4] = {buf_.data(), buf_.data() + static_cast<std::size_t>(out_w_) * out_h_, nullptr, nullptr};
  const int dst_stride[4] = {static_cast<int>(out_w_), static_cast<int>(out_w_), 0, 0};
  if (g_swscale->scale(sws_, src, src_stride, 0, static_cast<int>(mid_h_), dst, dst_stride) <= 0)
    return fail("NV12 缩放失败");
  return std::span<std::uint8_t>(buf_);
}

}  // namespace varo::media::capture::gpu_convert
