// Sound records as a helper might send them (any kind, timestamp, length, order and arrival time)
// through the audio pump's play queues, the mix and the Opus encoder.
#include <cstdint>
#include <cstring>

#include "share/session/audio_codec.hpp"
#include "share/session/audio_mixer.hpp"

namespace mixer = varo::share::audio_mixer;
namespace codec = varo::share::audio_codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto encoder = codec::create_opus_encoder();
  mixer::SourceQueue game, mic;
  auto now = mixer::Clock::time_point{} + std::chrono::hours(1);
  std::size_t at = 0;
  auto take = [&](std::size_t n) -> const std::uint8_t* {
    if (size - at < n) return nullptr;
    const auto* p = data + at;
    at += n;
    return p;
  };
  // Each record: source and kind (1 byte), timestamp (8), arrival step in ms (1), length (2), payload.
  while (const auto* head = take(12)) {
    varo::media::capture::CaptureRecord r;
    r.kind = head[0] & 0x7f;
    std::memcpy(&r.timestamp, head + 1, 8);
    now += std::chrono::milliseconds(head[9]);
    const std::size_t len = (head[10] | (head[11] << 8)) % 4096;
    const auto* payload = take(len);
    if (!payload) break;
    r.payload.assign(payload, payload + len);
    auto& q = (head[0] & 0x80) ? mic : game;
    q.push(std::move(r), now);
    auto g = game.pop_due(now);
    auto m = mic.pop_due(now);
    if (g && m) mixer::mix_into(g->block.payload, m->block.payload);
    auto* out = g ? &g->block : (m ? &m->block : nullptr);
    // Blocks of another length are refused by the encoder; that path is taken too.
    if (encoder && out) (void)codec::encode_block(*encoder, out->payload);
  }
  game.clear();
  mic.clear();
  return 0;
}
