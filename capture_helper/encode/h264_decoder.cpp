#include "capture_helper/encode/h264_decoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

#include <cstring>
#include <mutex>

namespace lumo::capture {

namespace {

constexpr HRESULT kDecoderFailed = Hresult(0x80004005u);
constexpr std::size_t kMaxOutputAllocation = 18'874'368;
constexpr int kMaxPumpRounds = 64;

std::unexpected<Failure> DecoderStepFailed(const char* step) {
  return Fail(std::string("h264-decoder-") + step, kFailingCode, kDecoderFailed);
}

bool ValidVideoSize(std::int64_t w, std::int64_t h) {
  return w >= 2 && h >= 2 && w <= 8192 && h <= 8192 && w % 2 == 0 && h % 2 == 0 &&
         ((w + 15) / 16) * ((h + 15) / 16) <= 36'864;
}

}  // namespace

std::int32_t DecodedColorSpace(bool bt709, bool full_range) {
  if (bt709) return full_range ? 9 : 8;
  return full_range ? 7 : 6;
}

Outcome<std::unique_ptr<H264Decoder>> H264Decoder::Open(std::shared_ptr<GraphicsDevice> device) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  std::unique_ptr<H264Decoder> d(new H264Decoder(std::move(device)));
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec == nullptr || (d->context_ = avcodec_alloc_context3(codec)) == nullptr) return DecoderStepFailed("create");
  // One picture out per access unit: no frame threads, no reordering delay.
  d->context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
  d->context_->thread_count = 1;
  d->packet_ = av_packet_alloc();
  d->frame_ = av_frame_alloc();
  if (d->packet_ == nullptr || d->frame_ == nullptr) return DecoderStepFailed("codec-setting");
  return d;
}

H264Decoder::~H264Decoder() {
  av_frame_free(&frame_);
  av_packet_free(&packet_);
  avcodec_free_context(&context_);
}

Outcome<> H264Decoder::DecodeAccessUnit(const EncodedInput& input, const PictureDelivery& deliver) {
  if (input.kind != 2 || input.payload.empty() || input.payload.size() > 4'194'304)
    return FailPlain("Invalid H264 decoder input");
  if (!streaming_) {
    if (!input.key_frame) return FailPlain("H264 decoder needs an independent recovery input");
    context_->width = input.width;
    context_->height = input.height;
    if (avcodec_open2(context_, context_->codec, nullptr) < 0) return DecoderStepFailed("set-input");
    streaming_ = true;
  }
  if (av_new_packet(packet_, static_cast<int>(input.payload.size())) < 0) return DecoderStepFailed("input-buffer");
  std::memcpy(packet_->data, input.payload.data(), input.payload.size());
  packet_->pts = static_cast<std::int64_t>(input.timestamp);
  packet_->dts = packet_->pts;
  packet_->duration = static_cast<std::int64_t>(input.duration);
  int rc = avcodec_send_packet(context_, packet_);
  if (rc == AVERROR(EAGAIN)) {
    if (auto pumped = Pump(deliver); !pumped) {
      av_packet_unref(packet_);
      return pumped;
    }
    rc = avcodec_send_packet(context_, packet_);
  }
  av_packet_unref(packet_);
  if (rc < 0) return DecoderStepFailed("process-input");
  return Pump(deliver);
}

Outcome<> H264Decoder::Pump(const PictureDelivery& deliver) {
  for (int round = 0; round < kMaxPumpRounds; ++round) {
    const int rc = avcodec_receive_frame(context_, frame_);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
    if (rc < 0) return DecoderStepFailed("process-output");
    auto delivered = OnDecodedFrame(deliver);
    av_frame_unref(frame_);
    if (!delivered) return delivered;
  }
  return FailPlain("H264 decoder exceeded its bounded output pump");
}

Outcome<> H264Decoder::OnDecodedFrame(const PictureDelivery& deliver) {
  const auto format = static_cast<AVPixelFormat>(frame_->format);
  if (format != AV_PIX_FMT_YUV420P && format != AV_PIX_FMT_YUVJ420P && format != AV_PIX_FMT_NV12)
    return FailPlain("H264 decoder has no NV12 output");
  // The decoder's storage is the coded picture; the visible part is the cropped frame.
  const std::int64_t coded_w = std::max(context_->coded_width, frame_->width);
  const std::int64_t coded_h = std::max(context_->coded_height, frame_->height);
  if (coded_w < 2 || coded_h < 2 || coded_w > 8192 || coded_h > 8192 || coded_w * coded_h > 9'437'184)
    return FailPlain("H264 decoder output storage exceeds its bound");
  const std::int64_t w = frame_->width, h = frame_->height;
  if (!ValidVideoSize(w, h) || w > coded_w || h > coded_h)
    return FailPlain("H264 display aperture exceeds its picture bound");
  if (static_cast<std::size_t>(frame_->linesize[0]) * coded_h * 3 / 2 > kMaxOutputAllocation)
    return FailPlain("H264 decoder output allocation exceeds its bound");
  if (frame_->linesize[0] < w) return FailPlain("H264 decoder returned an invalid NV12 stride");

  const std::int64_t timestamp = frame_->pts != AV_NOPTS_VALUE ? frame_->pts : frame_->best_effort_timestamp;
  const std::int64_t duration = frame_->pkt_duration;
  if (timestamp < 0 || duration < 1) return Fail("decoded-timing", "decoder did not preserve source timing");

  const bool bt709 = frame_->colorspace == AVCOL_SPC_BT709;
  const bool full = frame_->color_range == AVCOL_RANGE_JPEG || format == AV_PIX_FMT_YUVJ420P;

  const auto uw = static_cast<std::uint32_t>(w), uh = static_cast<std::uint32_t>(h);
  std::vector<std::uint8_t> nv12(static_cast<std::size_t>(uw) * uh * 3 / 2);
  for (std::uint32_t y = 0; y < uh; ++y)
    std::memcpy(&nv12[static_cast<std::size_t>(y) * uw],
                frame_->data[0] + static_cast<std::ptrdiff_t>(y) * frame_->linesize[0], uw);
  std::uint8_t* uv = nv12.data() + static_cast<std::size_t>(uw) * uh;
  for (std::uint32_t y = 0; y < uh / 2; ++y) {
    if (format == AV_PIX_FMT_NV12) {
      std::memcpy(uv + static_cast<std::size_t>(y) * uw,
                  frame_->data[1] + static_cast<std::ptrdiff_t>(y) * frame_->linesize[1], uw);
      continue;
    }
    const std::uint8_t* u = frame_->data[1] + static_cast<std::ptrdiff_t>(y) * frame_->linesize[1];
    const std::uint8_t* v = frame_->data[2] + static_cast<std::ptrdiff_t>(y) * frame_->linesize[2];
    std::uint8_t* row = uv + static_cast<std::size_t>(y) * uw;
    for (std::uint32_t x = 0; x < uw / 2; ++x) {
      row[2 * x] = u[x];
      row[2 * x + 1] = v[x];
    }
  }
  DecodedPicture picture;
  picture.texture = VARO_TRY(UploadNv12(device_.get(), nv12.data(), uw, uh));
  picture.width = uw;
  picture.height = uh;
  picture.timestamp = timestamp;
  picture.duration = duration;
  picture.color_space = DecodedColorSpace(bt709, full);
  return deliver(std::move(picture));
}

}  // namespace lumo::capture
