#pragma once
// The video pacer: the session's queue of encoded frames between the video pump and the viewers'
// video writers. The pump offers every frame; the queue drops only up to a key frame so what it
// keeps stays decodable; the pacer task hands each live, visible viewer its copy.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/runtime.hpp"
#include "share/publishing/publisher.hpp"

namespace varo::share::video_pacer {

// Offers one encoded frame (an H.264 access unit in Annex-B form, or one VP8 frame). Never waits
// for the pacer or for a viewer; every outcome is counted.
void push_frame(SharePublisherState& state, std::vector<std::uint8_t> bytes, std::chrono::nanoseconds duration,
                FrameTimes times = {});

bool is_key_frame(bool h264, std::span<const std::uint8_t> bytes);
// The RTP clock advance of a frame duration, in 90 kHz units.
std::uint32_t rtp_ticks(std::chrono::nanoseconds duration);

// True when VARO_SHARE_ADAPTIVE_PACING is exactly "1" (read once per process).
bool adaptive_pacing_enabled();
// The session-wide pacing rate in bits per second: 1.5 × the target bitrate within 2 to 16 Mbps
// (6 Mbps when the bitrate cannot be read), 70 % of it while adaptive pacing holds it down.
std::uint64_t pacing_rate(std::optional<std::uint32_t> bitrate, bool adaptive_active);
// When each packet of a frame may leave at that rate: n + 1 offsets for n packets.
std::vector<std::chrono::nanoseconds> send_schedule(const std::vector<rtp::Packet>& packets, double rate);

// The pacer task. Holds the state only while it handles a frame; ends when the state is gone or
// the session stops.
runtime::Task<void> run(std::weak_ptr<SharePublisherState> state);

}  // namespace varo::share::video_pacer
