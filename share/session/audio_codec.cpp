#include "share/session/audio_codec.hpp"

#include <cstdlib>
#include <string_view>

#include <fmt/format.h>
#include <opus/opus.h>

#include "core/error_detail.hpp"
#include "core/library.hpp"

namespace varo::share::audio_codec {

namespace {

// libopus, loaded with the first shared sound: the program needs it for nothing else.
struct Opus {
  decltype(&opus_encoder_create) encoder_create;
  decltype(&opus_encoder_destroy) encoder_destroy;
  decltype(&opus_encoder_ctl) encoder_ctl;
  decltype(&opus_encode) encode;
  decltype(&opus_strerror) strerror;
};

Result<Opus> open_opus() {
  Opus o{};
  auto lib = VARO_TRY(library::Library::open(VARO_OPUS_SONAME, "声音编码组件"));
  lib.bind(o.encoder_create, "opus_encoder_create");
  lib.bind(o.encoder_destroy, "opus_encoder_destroy");
  lib.bind(o.encoder_ctl, "opus_encoder_ctl");
  lib.bind(o.encode, "opus_encode");
  lib.bind(o.strerror, "opus_strerror");
  VARO_TRY(lib.complete());
  return o;
}

constinit library::OnFirstUse<Opus> g_opus{open_opus};

// Only called where an encoder exists, which the library's loading came before.
const Opus& opus() { return *g_opus; }

}  // namespace

void EncoderDeleter::operator()(OpusEncoder* e) const noexcept { opus().encoder_destroy(e); }

namespace {

bool env_is_one(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string_view(v) == "1";
}

int read_setting(OpusEncoder* e, int request) {
  opus_int32 value = 0;
  if (opus().encoder_ctl(e, request, &value) != OPUS_OK) return -1;
  return value;
}

}  // namespace

bool OpusBlockEncoder::fec() const { return read_setting(encoder_.get(), OPUS_GET_INBAND_FEC_REQUEST) == 1; }
int OpusBlockEncoder::packet_loss_percent() const {
  return read_setting(encoder_.get(), OPUS_GET_PACKET_LOSS_PERC_REQUEST);
}
int OpusBlockEncoder::bitrate() const { return read_setting(encoder_.get(), OPUS_GET_BITRATE_REQUEST); }

Result<OpusBlockEncoder> create_opus_encoder() {
  VARO_TRY(g_opus.get());
  int error = OPUS_OK;
  std::unique_ptr<OpusEncoder, EncoderDeleter> e(
      opus().encoder_create(kSampleRate, kChannels, OPUS_APPLICATION_AUDIO, &error));
  if (!e || error != OPUS_OK) return fail(text::with_detail("建立 Opus 编码器失败", opus().strerror(error)));
  if (int r = opus().encoder_ctl(e.get(), OPUS_SET_BITRATE(kBitrate)); r != OPUS_OK)
    return fail(text::with_detail("设置 Opus 码率失败", opus().strerror(r)));
  if (env_is_one(kFecEnv)) {
    if (int r = opus().encoder_ctl(e.get(), OPUS_SET_INBAND_FEC(1)); r != OPUS_OK)
      return fail(text::with_detail("打开 Opus 带内 FEC 失败", opus().strerror(r)));
    if (int r = opus().encoder_ctl(e.get(), OPUS_SET_PACKET_LOSS_PERC(10)); r != OPUS_OK)
      return fail(text::with_detail("设置 Opus 期望丢包率失败", opus().strerror(r)));
  }
  return OpusBlockEncoder(std::move(e));
}

Result<std::vector<std::uint8_t>> encode_block(OpusBlockEncoder& enc, std::span<const std::uint8_t> pcm) {
  if (pcm.size() != kBlockBytes)
    return fail(fmt::format("PCM 块长度不对：期望 {} 字节，实际 {}", kBlockBytes, pcm.size()));
  opus_int16 samples[kBlockBytes / 2];
  for (std::size_t i = 0; i < kBlockBytes / 2; ++i)
    samples[i] = static_cast<opus_int16>(static_cast<std::uint16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8)));
  constexpr int kFrame = static_cast<int>(kBlockBytes / 2 / kChannels);
  const opus_int32 n = opus().encode(enc.encoder_.get(), samples, kFrame, enc.buffer_.data(),
                                     static_cast<opus_int32>(enc.buffer_.size()));
  if (n < 0) return fail(text::with_detail("Opus 编码失败", opus().strerror(n)));
  return std::vector<std::uint8_t>(enc.buffer_.begin(), enc.buffer_.begin() + n);
}

}  // namespace varo::share::audio_codec
