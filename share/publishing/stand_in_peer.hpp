#pragma once
// Test builds only: a viewer peer that completes signalling without a WebRTC stack. It answers an
// SDP offer, registers the viewer and its video writer, counts the frames the pacer hands it, and
// takes its Opus RTP packets, reports itself connected at once; it closes only when told to.
#include <cstdint>
#include <memory>

#include "share/publishing/publisher.hpp"

namespace varo::share::stand_in {

std::shared_ptr<ViewerPeerFactory> make_factory();
// Marks every viewer of the session closed, as a browser that went away would be.
void close_viewers(SharePublisherState& state);
// Frames and bytes the stand-in viewers of this process have received in all.
std::uint64_t frames_received();
std::uint64_t bytes_received();
// Opus RTP packets the stand-in viewers' audio writers have taken in all.
std::uint64_t audio_packets_received();

}  // namespace varo::share::stand_in
