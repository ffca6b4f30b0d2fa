#include "share/gpu_convert.hpp"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>

#include <fmt/format.h>

namespace varo::share::gpu_convert {

std::uint32_t even_size(std::uint32_t requested) { return std::max<std::uint32_t>(requested & ~1u, 2); }

Result<std::unique_ptr<Nv12Converter>> Nv12Converter::create(std::uint32_t in_w, std::uint32_t in_h, std::uint32_t out_w,
                                                             std::uint32_t out_h, std::uint32_t /*fps*/) {
  if (in_w == 0 || in_h == 0) return fail(fmt::format("转换输入尺寸异常：{}×{}", in_w, in_h));
  std::unique_ptr<Nv12Converter> c(new Nv12Converter());
  c->in_w_ = in_w;
  c->in_h_ = in_h;
  c->out_w_ = even_size(out_w);
  c->out_h_ = even_size(out_h);
  c->sws_ = sws_getContext(static_cast<int>(in_w), static_cast<int>(in_h), AV_PIX_FMT_BGR0, static_cast<int>(c->out_w_),
                           static_cast<int>(c->out_h_), AV_PIX_FMT_NV12, SWS_BILINEAR, nullptr,
                           nullptr, nullptr);
  if (!c->sws_) return fail(fmt::format("创建 NV12 转换器失败（{}×{} → {}×{}）", in_w, in_h, c->out_w_, c->out_h_));
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  // Source: full-range RGB; destination: BT.709 matrix, studio range.
  sws_setColorspaceDetails(c->sws_, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
  c->buf_.assign(static_cast<std::size_t>(c->out_w_) * c->out_h_ * 3 / 2, 0);
  return c;
}

Nv12Converter::~Nv12Converter() {
  if (sws_) sws_freeContext(sws_);
}

Result<std::span<std::uint8_t>> Nv12Converter::convert_to_bytes(const std::uint8_t* bgrx, int stride) {
  const std::uint8_t* src[4] = {bgrx, nullptr, nullptr, nullptr};
  const int src_stride[4] = {stride, 0, 0, 0};
  std::uint8_t* dst[4] = {buf_.data(), buf_.data() + static_cast<std::size_t>(out_w_) * out_h_, nullptr, nullptr};
  const int dst_stride[4] = {static_cast<int>(out_w_), static_cast<int>(out_w_), 0, 0};
  int rows = sws_scale(sws_, src, src_stride, 0, static_cast<int>(in_h_), dst, dst_stride);
  if (rows <= 0) return fail("NV12 转换失败");
  return std::span<std::uint8_t>(buf_);
}

}  // namespace varo::share::gpu_convert
