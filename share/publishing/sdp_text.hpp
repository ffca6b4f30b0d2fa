#pragma once
// Text operations on the SDP of a viewer's connection: the H.264 format line the host advertises,
// the correction of the browser's offer to that profile and level, and the server-reflexive
// addresses of either side (for the log line on where the two sit on the network).
#include <cstdint>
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

}  // namespace varo::share::publisher
