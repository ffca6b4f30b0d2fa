// Fuzz target: a viewer's offer text through the H.264 correction, the candidate reader, the
// codec check and the unplayable-offer check, and the same bytes as a frame through both
// packetizers.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "share/publishing/rtp.hpp"
#include "share/publishing/sdp_text.hpp"
#include "share/publishing/webrtc_peer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace pub = varo::share::publisher;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto param = pub::profile_level_id_param(text);
  if (!param.starts_with("profile-level-id=")) __builtin_trap();
  const auto once = pub::rewrite_offer_fmtp(text, "profile-level-id=64001f");
  // The correction is settled after one pass.
  if (pub::rewrite_offer_fmtp(once, "profile-level-id=64001f") != once) __builtin_trap();
  for (const auto& a : pub::srflx_addresses(text))
    if (a.empty()) __builtin_trap();
  // The codec check a viewer's offer meets before the stack sees it.
  for (bool h264 : {true, false})
    if (auto refused = pub::video_codec_refusal(text, h264); refused && !pub::is_codec_refusal(*refused))
      __builtin_trap();
  // An unplayable offer is refused for good, never as a codec refusal.
  if (auto never = pub::unplayable_offer(text);
      never && (!pub::is_lasting_refusal(*never) || pub::is_codec_refusal(*never)))
    __builtin_trap();
  for (bool h264 : {true, false}) {
    varo::share::rtp::Packetizer p(h264, 1, 65530);
    auto packets = p.packetize(std::span<const std::uint8_t>(data, size));
    if (!packets) continue;
    for (std::size_t i = 0; i < packets->size(); ++i) {
      const auto& pk = (*packets)[i];
      if (pk.size() > varo::share::rtp::kMtu || pk.size() <= varo::share::rtp::kHeaderSize) __builtin_trap();
      if (varo::share::rtp::marker(pk) != (i + 1 == packets->size())) __builtin_trap();
    }
  }
  return 0;
}
