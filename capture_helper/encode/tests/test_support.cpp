#include "capture_helper/encode/tests/test_support.hpp"

#include "capture_helper/encode/live_encoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace lumo::capture::testing {

std::vector<std::uint8_t> PatternBgra(std::uint32_t w, std::uint32_t h, int seed) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  const std::uint32_t bar = (static_cast<std::uint32_t>(seed) * 11) % w;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
      const bool lit = (w - bar + x) % w < 96;
      p[0] = lit ? 235 : static_cast<std::uint8_t>(16 + ((x / 8 + y / 8 + seed) % 180));
      p[1] = lit ? 235 : static_cast<std::uint8_t>(96 + seed % 64);
      p[2] = lit ? 235 : static_cast<std::uint8_t>(160 - seed % 64);
      p[3] = 255;
    }
  return px;
}

std::shared_ptr<Texture> PatternNv12(const GraphicsDevice* device, std::uint32_t w, std::uint32_t h, int seed) {
  auto t = MakeTexture(device, TextureFormat::Nv12, w, h);
  const std::uint32_t bar = (static_cast<std::uint32_t>(seed) * 11) % w;
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      t->data[static_cast<std::size_t>(y) * w + x] =
          (w - bar + x) % w < 96 ? 235 : static_cast<std::uint8_t>(16 + ((x / 8 + y / 8 + seed) % 180));
  for (std::uint32_t y = 0; y < h / 2; ++y)
    for (std::uint32_t x = 0; x < w; x += 2) {
      t->uv()[static_cast<std::size_t>(y) * w + x] = static_cast<std::uint8_t>(100 + seed % 50);
      t->uv()[static_cast<std::size_t>(y) * w + x + 1] = static_cast<std::uint8_t>(150 - seed % 50);
    }
  return t;
}

SourcePicturePtr PatternPicture(std::uint32_t w, std::uint32_t h, int seed, std::int64_t first_timestamp) {
  auto pixels = std::make_shared<std::vector<std::uint8_t>>(PatternBgra(w, h, seed));
  auto p = std::make_shared<SourcePicture>();
  p->owner = pixels;
  p->view = ImageView{TextureFormat::Bgra8, w, h, w * 4, pixels->data(), nullptr};
  p->width = p->presentation_width = w;
  p->height = p->presentation_height = h;
  p->timestamp = first_timestamp + static_cast<std::int64_t>(seed) * 333'333;
  return p;
}

std::vector<EncodedInput> H264Records(std::uint32_t w, std::uint32_t h, int count, std::uint64_t first_timestamp) {
  auto adapters = EnumerateAdapters();
  auto context = CreateDeviceContext(adapters.front());
  const auto list = VARO_MUST(RequireHardwareEncoders(adapters.front()));
  auto enc =
      VARO_MUST(LiveEncoder::Create(VARO_MUST(ActivateHardwareEncoder(list, 0, context)),
                                    {static_cast<std::int32_t>(w), static_cast<std::int32_t>(h), 30, 3'000'000, 1}));
  std::vector<EncodedInput> out;
  for (int i = 0; i < count; ++i) {
    auto f = PatternNv12(context.device.get(), w, h, i);
    auto unit =
        VARO_MUST(enc->Encode(*f, first_timestamp + static_cast<std::uint64_t>(i) * 333'333, false, SteadyTime::max()));
    out.push_back({kH264, unit.key_frame, unit.timestamp, 333'333, static_cast<std::uint16_t>(w),
                   static_cast<std::uint16_t>(h), std::move(unit.payload)});
  }
  return out;
}

namespace {
DecodedStream Decode(AVCodecID id, const std::vector<std::vector<std::uint8_t>>& units) {
  DecodedStream out;
  const AVCodec* codec = avcodec_find_decoder(id);
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  avcodec_open2(ctx, codec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto drain = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      if (out.frames == 0) out.first_is_key = frame->key_frame != 0;
      if (frame->key_frame != 0) ++out.key_frames;
      ++out.frames;
      out.width = frame->width;
      out.height = frame->height;
    }
  };
  for (const auto& u : units) {
    av_new_packet(pkt, static_cast<int>(u.size()));
    std::copy(u.begin(), u.end(), pkt->data);
    if (avcodec_send_packet(ctx, pkt) < 0) ++out.errors;
    av_packet_unref(pkt);
    drain();
  }
  avcodec_send_packet(ctx, nullptr);
  drain();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  return out;
}
}  // namespace

DecodedStream DecodeH264(const std::vector<std::vector<std::uint8_t>>& units) {
  return Decode(AV_CODEC_ID_H264, units);
}
DecodedStream DecodeVp8(const std::vector<std::vector<std::uint8_t>>& frames) {
  return Decode(AV_CODEC_ID_VP8, frames);
}

}  // namespace lumo::capture::testing
