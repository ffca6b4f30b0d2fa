#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>

#include <cstring>

#include "capture_helper/encode/h264_decoder.hpp"

namespace lumo::capture {

namespace {
bool ValidVideoSize(std::int64_t w, std::int64_t h) {
  return w >= 2 && h >= 2 && w <= 8192 && h <= 8192 && w % 2 == 0 && h % 2 == 0 &&
         ((w + 15) / 16) * ((h + 15) / 16) <= 36'864;
}
}  // namespace

Vp8Decoder::Vp8Decoder(std::shared_ptr<GraphicsDevice> device) : device_(std::move(device)) {}

Outcome<std::unique_ptr<Vp8Decoder>> Vp8Decoder::Open(std::shared_ptr<GraphicsDevice> device) {
  std::unique_ptr<Vp8Decoder> d(new Vp8Decoder(std::move(device)));
  d->context_ = std::make_unique<vpx_codec_ctx>();
  vpx_codec_dec_cfg_t cfg{};
  cfg.threads = 2;
  if (vpx_codec_dec_init(d->context_.get(), vpx_codec_vp8_dx(), &cfg, 0) != VPX_CODEC_OK) {
    d->context_.reset();
    return FailPlain("VP8 decoder initialization failed");
  }
  return d;
}

Vp8Decoder::~Vp8Decoder() {
  if (context_) vpx_codec_destroy(context_.get());
}

Outcome<> Vp8Decoder::Decode(const EncodedInput& input, const PictureDelivery& deliver) {
  const auto& data = input.payload;
  if (data.empty() || data.size() > 4'194'304) return FailPlain("Invalid VP8 decoder input size");
  if ((data[0] & 1) == 0) {
    vpx_codec_stream_info_t info{};
    info.sz = sizeof(info);
    if (vpx_codec_peek_stream_info(vpx_codec_vp8_dx(), data.data(), static_cast<unsigned>(data.size()), &info) !=
            VPX_CODEC_OK ||
        !ValidVideoSize(info.w, info.h))
      return FailPlain("VP8 decoder input dimensions exceed the source bound");
  }
  if (vpx_codec_decode(context_.get(), data.data(), static_cast<unsigned>(data.size()), nullptr, 0) != VPX_CODEC_OK)
    return FailPlain("VP8 decoder rejected its input");
  vpx_codec_iter_t iter = nullptr;
  const vpx_image_t* img = vpx_codec_get_frame(context_.get(), &iter);
  if (img == nullptr) return {};
  const std::uint32_t w = img->d_w, h = img->d_h;
  if (!ValidVideoSize(w, h) || img->fmt != VPX_IMG_FMT_I420 || img->stride[0] < static_cast<int>(w) ||
      img->stride[1] < static_cast<int>(w / 2) || img->stride[2] < static_cast<int>(w / 2))
    return FailPlain("VP8 decoder output format is unsupported");
  std::vector<std::uint8_t> nv12(static_cast<std::size_t>(w) * h * 3 / 2);
  for (std::uint32_t y = 0; y < h; ++y)
    std::memcpy(&nv12[static_cast<std::size_t>(y) * w],
                img->planes[0] + static_cast<std::ptrdiff_t>(y) * img->stride[0], w);
  std::uint8_t* uv = nv12.data() + static_cast<std::size_t>(w) * h;
  for (std::uint32_t y = 0; y < h / 2; ++y)
    for (std::uint32_t x = 0; x < w / 2; ++x) {
      uv[static_cast<std::size_t>(y) * w + 2 * x] = img->planes[1][static_cast<std::ptrdiff_t>(y) * img->stride[1] + x];
      uv[static_cast<std::size_t>(y) * w + 2 * x + 1] =
          img->planes[2][static_cast<std::ptrdiff_t>(y) * img->stride[2] + x];
    }
  if (vpx_codec_get_frame(context_.get(), &iter) != nullptr)
    return FailPlain("VP8 decoder emitted multiple frames for one access unit");
  DecodedPicture picture;
  picture.texture = VARO_TRY(UploadNv12(device_.get(), nv12.data(), w, h));
  picture.width = w;
  picture.height = h;
  picture.timestamp = static_cast<std::int64_t>(input.timestamp);
  picture.duration = static_cast<std::int64_t>(input.duration);
  picture.color_space = 6;
  return deliver(std::move(picture));
}

}  // namespace lumo::capture
