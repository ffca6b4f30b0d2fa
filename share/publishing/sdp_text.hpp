#pragma once
// Text operations on the SDP of a viewer's connection: the H.264 format line the host advertises,
// the correction of the browser's offer to that profile and level, and the server-reflexive
// addresses of either side (for the log line on where the two sit on the network), and whether the
// offer lists the share's video codec at all.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varo::share::publisher {

// "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=6400" + the smallest level
// whose limits hold the size and frame rate (0x34 when none does).
std::string h264_fmtp_line(std::uint16_t width, std::uint16_t height, std::uint16_t fps);
// The "profile-level-id=…" parameter of a format line, or "profile-level-id=640033".
std::string profile_level_id_param(std::string_view fmtp);
// Every "a=fmtp:" line with its profile-level-id parameter replaced; all else byte for byte.
std::string rewrite_offer_fmtp(std::string_view sdp, std::string_view replacement);
// Connection addresses of the "typ srflx" candidate lines, in order, duplicates kept.
std::vector<std::string> srflx_addresses(std::string_view sdp);
// The viewer page's sentence for an offer whose video section lists codecs but not the share's
// (H.264 when h264, else VP8); nothing when it lists the share's or none at all.
std::optional<std::string> video_codec_refusal(std::string_view offer, bool h264);
// Whether a viewer setup's error is that refusal.
bool is_codec_refusal(std::string_view error);
// The viewer page's sentence for an offer no connection could ever serve: a video or audio section
// that is closed (port 0, not bundle-only) or will not receive (inactive, send-only), or one
// payload number that names two codecs within one bundle; nothing for any other offer.
std::optional<std::string> unplayable_offer(std::string_view offer);
// A refusal the same browser would meet again (the codec's or an unplayable offer's): its page
// stops trying.
bool is_lasting_refusal(std::string_view error);

}  // namespace varo::share::publisher
